// The speech server's process: engines loaded by technology word, the
// context, the console commands and the management handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ModuleLoader.h"

class AsrBase;
class ClassInstance;
class ServerContext;
class TtsBase;

class MrcpServer {
public:
    // The engine library of a kind ("tts_" or "asr_") and technology word:
    // "lib" + prefix + the word in lower case + ".dll".
    static std::string EngineLibraryName(const std::string& prefix, const std::string& technology);

    explicit MrcpServer(ClassInstance* instance);
    ~MrcpServer();
    // Loads the configured engines and builds the context: false (with the
    // message logged and reported) when an engine cannot be loaded.
    bool Start();
    // Stops the threads, clears the sessions, then deletes the engines.
    void Stop();
    // One console line (also every management command). True for "exit".
    bool HandleLine(const std::string& line);
    ServerContext* GetContext() const { return m_pContext.get(); }
    TtsBase* GetTts() const { return m_pTts; }
    AsrBase* GetAsr() const { return m_pAsr; }

    // The handlers given to the layer (the process's one server).
    static MrcpServer* m_pServer;
    static std::string UsagePeak();

private:
    void* LoadEngine(const std::string& prefix, const std::string& technology);
    void RegisterResources();
    void UpdateResources();

    ClassInstance* m_pInstance;
    TtsBase* m_pTts = nullptr;
    AsrBase* m_pAsr = nullptr;
    std::vector<tarn::plat::ModuleHandle> m_Modules;
    std::unique_ptr<ServerContext> m_pContext;
    std::string m_sLastLine;
    long m_nStarted = 0;
};
