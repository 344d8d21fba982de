// The eater's one dialog: statistics above the settings; Start listens on
// TCP, loads the file for a supplier and starts the UDP pump.
#pragma once

#include <QDialog>
#include <QMap>
#include <memory>

#include "EaterCounters.h"
#include "PumpEngine.h"
#include "PumpThread.h"
#include "RateHistory.h"
#include "UdpSender.h"

class Listener;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

class CEaterDlg : public QDialog {
    Q_OBJECT
public:
    explicit CEaterDlg(tools::MonitorEndpoint monitor, QWidget* parent = nullptr);
    ~CEaterDlg() override;

    EaterCounters& Counters() { return m_counters; }
    int TcpPort() const;
    int UdpPort() const { return m_udpPort; }

public slots:
    void OnStart();
    void OnTick();

signals:
    // The program ends with this code once the error box is closed.
    void fatal(int code);

private:
    QLabel* Value(int id, const QString& text);
    void Fail(const QString& title, const QString& text, int code);
    void ShowRole();

    EaterCounters m_counters;
    PumpEngine m_engine{m_counters};
    std::unique_ptr<PumpThread> m_pump;
    RateHistory m_history;
    tools::MonitorEndpoint m_monitor;
    tools::UdpSender m_sender;
    Listener* m_listener = nullptr;
    QTimer* m_timer = nullptr;
    QGroupBox* m_box = nullptr;
    QWidget* m_settings = nullptr;
    QButtonGroup* m_role = nullptr;
    QButtonGroup* m_transport = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_destPort = nullptr;
    QLineEdit* m_file = nullptr;
    QLabel* m_fileLabel = nullptr;
    QPushButton* m_start = nullptr;
    QMap<int, QLabel*> m_values;
    int m_udpPort = 0;
    int m_ticks = 0;
};
