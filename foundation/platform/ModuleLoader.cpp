/*
 * Turns a module name into a file name, tries it in a fixed order of places and hands back the
 * first handle the loader gives. GetSymbol and UnloadModule then work on that handle. When no
 * candidate loads, the text and code come from the last one passed to dlopen.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace tarn::plat {

std::string ModuleFileName(const std::string& name) {
    const std::string dll = ".dll";
    if (name.size() >= dll.size()) {
        // The ending is compared in lower case, so "Net.DLL" becomes "Net.so"; a name without that
        // ending is returned unchanged.
        std::string tail = name.substr(name.size() - dll.size());
        for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == dll) return name.substr(0, name.size() - dll.size()) + ".so";
    }
    return name;
}

std::string ExecutableFolder() {
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string folder(path);
    size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

ModuleHandle LoadModule(const std::string& name, std::string* error, int* code) {
    const std::string file = ModuleFileName(name);
    std::vector<std::string> candidates;
    if (file.find('/') != std::string::npos) {
        candidates.push_back(file);
    } else {
        candidates.push_back(ExecutableFolder() + "/" + file);
        candidates.push_back("./" + file);
        candidates.push_back(file);  // the default search path
    }
    std::string lastError;
    int lastCode = ENOENT;
    for (const auto& candidate : candidates) {
        // Files absent from the two folders are skipped without a loader error. The name as given
        // always goes to dlopen, which does its own search when it has no slash.
        if (candidate != file && access(candidate.c_str(), F_OK) != 0) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) return ModuleHandle{handle};
        const char* text = dlerror();
        lastError = text ? text : "unknown error";
        // The loader's text names the system's error when it found no file
        // (the module's or one it needs); anything else is a file it found
        // and could not load.
        lastCode = lastError.find(strerror(ENOENT)) != std::string::npos ? ENOENT : ENOEXEC;
    }
    if (error) *error = lastError;
    if (code) *code = lastCode;
    return ModuleHandle{};
}

void* GetSymbol(ModuleHandle module, const char* symbol, std::string* error) {
    if (!module) return nullptr;
    // Clears any older error, so the text read after a failed lookup belongs to this one.
    dlerror();
    void* address = dlsym(module.handle, symbol);
    if (!address && error) {
        const char* text = dlerror();
        *error = text ? text : "symbol not found";
    }
    return address;
}

void UnloadModule(ModuleHandle& module) {
    if (module.handle) dlclose(module.handle);
    // With the handle nulled, a second call does nothing.
    module.handle = nullptr;
}

}  // namespace tarn::plat
