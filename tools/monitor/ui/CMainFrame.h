// The monitor's frame window: menu, toolbar, status bar, the view of the
// document, the listening socket, the one-second timer and the dialogs.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>

#include "CSendMsgDlg.h"
#include "PelkCore.h"
#include "UdpSender.h"

class CClientsListDlg;
class CPelkView;
class QLabel;
class QTimer;
class QUdpSocket;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    CMainFrame(const tools::ToolClock& clock, int port, tools::MonitorEndpoint monitor,
               const QString& folder = ".", QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Opens the listener once; false with the text to show when it fails.
    bool OpenListener(QString& error);
    int ListeningPort() const;

    pelk::PelkCore& Core() { return *m_core; }
    CPelkView* View() const { return m_view; }
    QString SaveName() const { return m_saveName; }
    // Name look-ups of new senders not answered yet.
    int PendingLookups() const { return m_pendingLookups; }

public slots:
    void OnTick();
    void OnSave();
    void OnSaveAs();
    void OnClear();
    void OnSendMessage();
    void OnFreeze();
    void OnUnfreeze();
    void OnFill();
    void OnClients();
    void OnForward();
    void OnWatch();
    void OnIgnore();
    void OnAbout();

private:
    QAction* Command(int id, const QString& text, const QString& statusText = {});
    void BuildMenus();
    void ReadDatagrams();
    void LookUp(const QString& address);
    void SaveTo(const QString& path);
    void SetRecent(const QStringList& files);
    QStringList Recent() const;
    void RebuildRecentMenu();
    bool IsOwnEndpoint(const QString& address, int port) const;

    tools::UdpSender m_sender;
    std::unique_ptr<pelk::PelkCore> m_core;
    CPelkView* m_view = nullptr;
    QLabel* m_pane = nullptr;
    QTimer* m_timer = nullptr;
    QUdpSocket* m_listener = nullptr;
    QMenu* m_recentMenu = nullptr;
    QPointer<CClientsListDlg> m_clients;
    SendMsgValues m_sendValues;
    QString m_saveName;
    int m_pendingLookups = 0;
};
