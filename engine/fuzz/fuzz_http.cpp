// libFuzzer target: the HTTP request cutter, the path check and the
// multipart upload parser.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "HttpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    const HttpRequest::Status status = request.Parse(bytes);
    std::string path;
    std::map<std::string, std::string> query;
    HttpRequest::SplitTarget(request.m_sTarget, path, query);
    bool refused = false;
    const std::string name = HttpRequest::SafeFileName(path, refused);
    // Nothing accepted may climb out of the web folder.
    if (!refused && ("/" + name + "/").find("/../") != std::string::npos) __builtin_trap();
    std::string file;
    std::string content;
    const std::string type = request.Header("Content-Type");
    if (status == HttpRequest::Status::Complete) HttpRequest::ParseMultipart(type, request.m_sBody, file, content);
    // The raw bytes as a multipart body too (the boundary taken from its first line).
    const size_t line = bytes.find("\r\n");
    if (bytes.size() > 2 && line != std::string::npos && line > 2) {
        HttpRequest::ParseMultipart("multipart/form-data; boundary=" + bytes.substr(2, line - 2), bytes, file, content);
    }
    if (!file.empty() && file.find_first_of("/\\") != std::string::npos) __builtin_trap();
    return 0;
}
