#pragma once

#include "fs/files.h"
#include "net/http.h"
#include "update/plan.h"
#include "updater/release_signature.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// An archive download into the game folder on the calling worker, with the bar advancing. It
// continues a partial file an earlier run left when the record beside it shows that the server
// still offers the same file, and rides out a connection that breaks while the body arrives.
namespace updater {

struct DownloadRequest {
    std::string name;                              // the archive's name on the server and in the game folder
    std::optional<signature::Statement> signedFor; // a signed release's statement
    plan::Share share = plan::Share::Single;
    http::Limits limits;
    std::function<std::optional<std::uint64_t>()> freeSpace; // the space left for the download
};

// Downloads the archive and returns its file, open: what was written (and, for a signed
// release, hashed and compared with the statement) is what the caller reads. Every failure
// shows its box and ends the program; a download that is ended leaves its partial file and its
// record for the next run.
files::Fd downloadArchive(const DownloadRequest& request);

// Removes the record of an archive's download, once the archive is gone.
void forgetDownload(const std::string& name);

// Tests: the waits before each retry of a broken download (1, 2, 4 and 8 seconds otherwise).
void setRetryWaits(std::optional<std::vector<std::chrono::milliseconds>> waits);

} // namespace updater
