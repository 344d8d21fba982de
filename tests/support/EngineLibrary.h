// A speech engine library loaded by name as the speech server loads it, and
// the one object its CreateObject makes (deleted before the library is
// unloaded).
#pragma once

#include <memory>
#include <string>

#include "TarnUtils.h"
#include "platform/ModuleLoader.h"

namespace vesk::test {

// The library name the speech server forms for a technology word.
inline std::string EngineLibrary(const std::string& kind, const std::string& technology) {
    return "lib" + kind + "_" + TarnUtils::ToLower(technology) + ".dll";
}

template <typename Engine>
class LoadedEngine {
public:
    explicit LoadedEngine(const std::string& name) {
        std::string error;
        m_module = tarn::plat::LoadModule(name, &error);
        if (!m_module) {
            m_error = "load '" + name + "': " + error;
            return;
        }
        void* factory = tarn::plat::GetSymbol(m_module, "CreateObject", &error);
        if (!factory) {
            m_error = "CreateObject: " + error;
            return;
        }
        m_engine.reset(reinterpret_cast<Engine* (*)()>(factory)());
    }
    ~LoadedEngine() {
        m_engine.reset();
        tarn::plat::UnloadModule(m_module);
    }
    LoadedEngine(const LoadedEngine&) = delete;
    LoadedEngine& operator=(const LoadedEngine&) = delete;

    Engine* get() const { return m_engine.get(); }
    Engine* operator->() const { return m_engine.get(); }
    Engine& operator*() const { return *m_engine; }
    const std::string& error() const { return m_error; }

private:
    tarn::plat::ModuleHandle m_module;
    std::unique_ptr<Engine> m_engine;
    std::string m_error;
};

}  // namespace vesk::test
