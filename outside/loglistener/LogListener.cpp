// A small log listener: every line that the "log-scan" thread hands over is
// appended, as one text line, to "loglistener.txt" in the working folder:
//   time|session|source|number|isError|text
#include <cstdio>
#include <mutex>
#include <string>

#include "TarnLogListener.h"

namespace {

class FileLogListener : public TarnLogListener {
public:
    void GetName(std::string& name) override { name = "file-listener"; }

    void Line(const char* time, const char* session, const char* source, int number, bool isError,
              const char* text) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        FILE* file = fopen("loglistener.txt", "ab");
        if (!file) return;
        fprintf(file, "%s|%s|%s|%d|%d|%s\n", Safe(time), Safe(session), Safe(source), number, isError ? 1 : 0,
                Safe(text));
        fclose(file);
    }

private:
    static const char* Safe(const char* text) { return text ? text : ""; }
    std::mutex m_mutex;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TarnLogListener* CreateObject() { return new FileLogListener(); }
