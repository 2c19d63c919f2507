#pragma once
// Upload and deploy: the configured items for an uploaded file name are carried out in
// order (unpack a zip into a directory, or copy a file into place around a pm2 stop and
// start), then the upload is deleted.
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log/logger.hpp"

namespace kestrove::agent {

namespace asio = boost::asio;

// Replaces dst with a copy of src: the copy goes to a temporary file beside dst and is then
// renamed over it, so dst is always either the old file or the whole new one. An existing
// dst keeps its permission bits and owner; a new one gets 0666 before the umask.
// Blocking: call it on the blocking pool.
Result<void> cpFile(const std::string& src, const std::string& dst);

// The deploy lock of one target path, held until it goes: deploys into the same target wait
// for each other instead of interleaving. Only used on the event loop.
using TargetLock = async::KeyedLock::Guard;
asio::awaitable<TargetLock> lockTarget(std::string path);

// Carries out the configured items for fileName with the saved upload at savedPath, then
// deletes it ("删除源文件失败: %v"). The upload stays when an item fails. When a step fails
// after the application was stopped, it is started again and the first failure reported.
// Each step is logged on lg when given.
asio::awaitable<Result<void>> ProcessFile(std::string savedPath, std::string fileName,
                                          std::shared_ptr<log::Logger> lg = nullptr);

// How long to wait between stopping a pm2 application and replacing its file.
void SetStopWait(std::chrono::milliseconds d);

}  // namespace kestrove::agent
