#pragma once

#include "net/classify.h"
#include "net/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// One transfer's record, kept by libcurl's callbacks, which the HTTP requests install.
namespace http::detail {

using Clock = std::chrono::steady_clock;

// What one transfer learns from libcurl's callbacks. Each new status line (a redirect,
// an interim response) starts the record of the response afresh, so the last one wins.
struct Transfer {
    Limits limits;
    Sink* sink = nullptr;         // receives the final body; null discards it
    bool errorStatusFails = true; // false for the post, whose status is its result

    long status = 0;
    std::string reason;
    Response response; // the head the sink's begin sees, its status copied in at begin
    bool headersComplete = false;
    bool begun = false;

    bool connected = false; // a connection stood once
    bool connecting = true; // a connection is being made (name, socket, handshake): the
                            // connect limit runs, waits for data are not timed
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;

    Stop stop = Stop::None;
    std::string sinkError;
    // An exception from the sink (the program ending while a box is up) never crosses
    // libcurl's C frames: it stops the transfer and is thrown again once libcurl has returned.
    std::exception_ptr thrown;

    // Streamed bodies: libcurl hands the body over in pieces of 16 KiB, and a file written that
    // finely costs the kernel twice as much per byte, so the pieces are gathered and the sink
    // takes what each read of the socket brought in one piece (see handOver).
    bool gathers = false;
    std::string gathered;

    bool cancelRequested() const { return sink && sink->cancelled && sink->cancelled(); }

    // Gives the sink what was gathered; false when it refused it.
    bool handOver();

    // Calls the sink's begin once; false when it refused.
    bool begin();

    // How the transfer ended, for classify: libcurl's result, its error buffer, and this record.
    Ending ending(CURLcode code, const char* curlText) const;
};

// libcurl's callbacks; each takes the Transfer as its user data.
size_t onHeader(char* buffer, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
int onConnected(void* user, char*, char*, int, int);
int onSocket(void* user, curl_socket_t, curlsocktype);
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);

} // namespace http::detail
