// Loading modules by name. A name formed as "x.dll" is loaded as "x.so";
// the executable's folder is searched first, then the working folder, then
// the default search path.
#pragma once

#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

struct ModuleHandle {
    void* handle = nullptr;
    explicit operator bool() const { return handle != nullptr; }
};

// The file name a module name is loaded as ("x.dll" -> "x.so").
TARN_API std::string ModuleFileName(const std::string& name);
// Null handle on failure; error receives the loader's text and code its
// number: ENOENT when the module (or one it needs) was not found, ENOEXEC
// when it was found and could not be loaded.
TARN_API ModuleHandle LoadModule(const std::string& name, std::string* error = nullptr, int* code = nullptr);
TARN_API void* GetSymbol(ModuleHandle module, const char* symbol, std::string* error = nullptr);
TARN_API void UnloadModule(ModuleHandle& module);
// Folder of the running executable, without a trailing "/".
TARN_API std::string ExecutableFolder();

}  // namespace tarn::plat
