// Host facilities on Linux.
//
// Settings ("registry" values) live in a small file tree: the root is the
// folder named by $VESK_SETTINGS_ROOT, or /etc/vesk/registry when that is
// unset or empty. The path "A/B/Name" is the file <root>/A/B/Name; its first
// line (at most 998 bytes, line end dropped) is the value. A missing folder
// is a key that cannot be opened, a missing file a value that cannot be read.
//
// Adapter n is the n-th interface, in interface-index order and loopback
// left out, that has a six-byte hardware address.
#include "WinUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/CpuUsage.h"
#include "platform/HardwareAddress.h"

namespace {

constexpr int kValueBufferSize = 999;
constexpr int kAdapterSearchLimit = 20;

// Guards TarnUtils::m_sAdapter against GetMacAddress on several threads.
std::mutex g_adapterMutex;

std::string SettingsRoot() {
    const char* root = getenv("VESK_SETTINGS_ROOT");
    return root && *root ? root : "/etc/vesk/registry";
}

void ReportKeyError(const std::string& keyPath, int error) {
    if (g_pLog) {
        g_pLog->log(LOG_WARNING, "Error %d while at '%s'\n", error, "Getting reg key");
        g_pLog->log(LOG_INFO, "Unable to open key '%s', error %d\n", keyPath.c_str(), error);
    } else {
        printf("Unable to open key '%s', error %d\n", keyPath.c_str(), error);
    }
}

void ReportValueError(const std::string& path, int error) {
    if (g_pLog) {
        g_pLog->log(LOG_WARNING, "Error %d while at '%s'\n", error, "Getting reg key value");
        g_pLog->log(LOG_WARNING, "Unable to get key '%s', error %d\n", path.c_str(), error);
    } else {
        printf("Unable to get key '%s', error %d\n", path.c_str(), error);
    }
}

// "A/B/Name" -> {"A", "B", "Name"}; empty pieces are kept.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        pieces.push_back(path.substr(start, slash - start));
    pieces.push_back(path.substr(start));
    return pieces;
}

// 0 when the folder exists, else the error.
int OpenKey(const std::string& folder) {
    struct stat info{};
    if (stat(folder.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// 0 and the value, else the error.
int ReadValue(const std::string& file, std::string& value) {
    struct stat info{};
    if (stat(file.c_str(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(file.c_str(), "re"), fclose);
    if (!in) return errno;
    char buffer[kValueBufferSize] = {0};
    if (!fgets(buffer, sizeof(buffer), in.get())) {
        if (ferror(in.get())) return EIO;
        buffer[0] = '\0';  // an empty file holds an empty value
    }
    size_t length = strlen(buffer);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = '\0';
    value.assign(buffer, length);
    return 0;
}

// The address of adapter "number" (decimal text), or empty.
std::string AdapterAddress(const std::string& number) {
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return "";
    const size_t index = std::stoul(number);
    const auto adapters = tarn::plat::ListHardwareInterfaces();
    return index < adapters.size() ? tarn::plat::FormatHardwareAddress(adapters[index].address) : "";
}

}  // namespace

std::string WinUtils::GetRegistryKey(const std::string& path, bool quiet) {
    const std::vector<std::string> pieces = SplitPath(path);
    std::string folder = SettingsRoot();
    std::string keyPath;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        keyPath += pieces[i] + "/";
        // A key never climbs out of the settings tree.
        const int error = pieces[i] == ".." ? EINVAL : OpenKey(folder += "/" + pieces[i]);
        if (error != 0) {
            ReportKeyError(keyPath, error);
            return "";
        }
    }
    const std::string& name = pieces.back();
    if (name.empty()) return "";
    std::string value;
    const int error = name == ".." ? EINVAL : ReadValue(folder + "/" + name, value);
    if (error != 0) {
        if (!quiet) ReportValueError(path, error);
        return "";
    }
    return value;
}

std::string WinUtils::GetMacAddress(std::string adapter) {
    std::lock_guard<std::mutex> guard(g_adapterMutex);
    const bool given = !adapter.empty();
    if (!given) adapter = TarnUtils::m_sAdapter;
    std::string address = AdapterAddress(adapter);
    if (!address.empty() || given) return address;
    for (int n = 0; n < kAdapterSearchLimit; ++n) {
        address = AdapterAddress(std::to_string(n));
        if (!address.empty()) {
            TarnUtils::m_sAdapter = std::to_string(n);
            return address;
        }
    }
    return "";
}

std::vector<std::string> WinUtils::PrintAdapters() {
    std::vector<std::string> result;
    const size_t count = tarn::plat::ListHardwareInterfaces().size();
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        const std::string address = GetMacAddress(number);
        if (address.empty()) {  // the interface went away meanwhile
            printf("Failed to get MAC address! Do you\n");
            printf("have the NetBIOS protocol installed?\n");
            break;
        }
        const std::string pad(number.size() < 5 ? 5 - number.size() : 0, ' ');
        if (g_pLog)
            g_pLog->log(LOG_WARNING, "Adapter '%s' %s AC is '%s'\n", number.c_str(), pad.c_str(), address.c_str());
        else
            printf("Adapter '%s' %s AC is '%s'\n", number.c_str(), pad.c_str(), address.c_str());
        result.push_back(number + ":" + address);
    }
    return result;
}

int WinUtils::GetCpuUse() {
    static tarn::plat::CpuUsage usage;
    static std::once_flag reported;
    const int load = usage.Sample();
    if (!usage.IsPrimed())
        std::call_once(reported, [] { printf("Unable to initialize windows performance counters\n"); });
    return load;
}

// Linux has no drive letters; callers that form drive paths get 'C'.
char WinUtils::GetCurrentDrive() { return 'C'; }
