/*
 * Fetches one address into a string through a curl handle that lives for a single call. The
 * address is checked first, then each option is set, and the transfer runs only if all were
 * accepted. While it runs, curl hands the body piece by piece to collect, which fills a Sink on
 * the caller's stack and stops the transfer once the limit would be passed. The result is then
 * judged in order: size, transfer error, HTTP status.
 */
#include "update/https_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace ozra::desktop {
namespace {

struct Sink {
    std::string body;
    std::size_t max_bytes = 0;
    bool over = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t length = size * count;
    // Compares with the room left instead of adding, so the sum cannot overflow. The subtraction
    // cannot wrap either, because the body grows only after this check. With a limit of 10 and 8
    // bytes held, 2 more are taken and 3 are refused.
    if (length > sink.max_bytes - sink.body.size()) {
        sink.over = true;
        return 0;  // makes curl stop with a write error
    }
    sink.body.append(data, length);
    return length;
}

void global_init() {
    static std::once_flag once;
    // Threads that arrive together wait here until the one initialisation has finished, so no
    // request creates its handle before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string, std::string> https_get(const std::string& url, const FetchOptions& options) {
    // Refused here as well as by curl, for a message that names the fault.
    if (!url.starts_with("https://")) return unexpected("update address is not https: " + url);
    // curl takes the address as a C string: it would fetch only what comes before the NUL.
    if (url.find('\0') != std::string::npos) return unexpected(std::string(NUL_IN_ADDRESS));
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return unexpected(std::string("could not start an HTTPS request"));
    Sink sink;
    sink.max_bytes = options.limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    // The chain stops at the first option curl refuses, and the request is then given up: it must
    // not run without its verification, protocol or size settings.
    bool set =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.limits.connect_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.limits.total_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.stall_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_bytes)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_USERAGENT, "ozra-desktop") == CURLE_OK;
    if (set && !options.ca_file.empty()) set = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
    if (!set) return unexpected(std::string("could not configure an HTTPS request"));

    const CURLcode code = curl_easy_perform(h);
    // Tested before the general error, since a stop by collect comes back as a plain write error
    // that would not mention the limit. curl's own size check can act on an announced length;
    // collect counts the bytes that really arrive.
    if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
        return unexpected("download from " + url + " is larger than " + std::to_string(sink.max_bytes) + " bytes");
    }
    if (code != CURLE_OK) {
        // The buffer was zeroed, so an empty one means curl left no detail and the general text
        // for the code is used.
        const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return unexpected("download from " + url + " failed: " + detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl counts an answer such as 404 as a successful transfer, so the status needs its own
    // check. After redirects it is that of the last answer.
    if (status < 200 || status > 299)
        return unexpected("Download request failed with status: " + std::to_string(status));
    return std::move(sink.body);
}

}  // namespace ozra::desktop
