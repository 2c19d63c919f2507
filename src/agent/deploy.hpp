#pragma once
// Upload and deploy: the configured items for an uploaded file name are carried out in
// order (unpack a zip into a directory, or copy a file into place around a pm2 stop and
// start), then the upload is deleted.
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/journal.hpp"
#include "agent/releases.hpp"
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
// The same, keeping the replaced dst as a version when keep.count > 0 (see releases.hpp);
// *keptId gets the id of the kept version, "" when there was nothing to keep.
Result<void> cpFile(const std::string& src, const std::string& dst, const KeepSpec& keep, std::string* keptId);

// The deploy lock of one target path, held until it goes: deploys into the same target wait
// for each other instead of interleaving. Only used on the event loop.
using TargetLock = async::KeyedLock::Guard;
asio::awaitable<TargetLock> lockTarget(std::string path);

// What a deploy did, for the journal.
struct DeployReport {
  std::string versionId;                 // the id replaced versions got in this deploy
  std::vector<JournalTarget> targets;
  std::vector<JournalStep> steps;
  std::vector<DeployRecord> rollbacks;   // automatic rollbacks after a failed health check
};

// One target that versions are kept for, with the pm2 application around it (if any).
struct RollbackTarget {
  std::string path;
  bool isDir = false;
  std::string app, domain;  // app "" when no process manager is involved
  int keep = 0;
};

// Puts version id of t back (the live one kept under replaced.id), stopping and starting
// its application around the switch; the caller holds the target's lock. Steps are added
// to steps.
asio::awaitable<Result<std::string>> restoreTarget(const RollbackTarget& t, const std::string& id, const KeepSpec& replaced,
                                                   std::chrono::milliseconds stopWait, std::vector<JournalStep>& steps);

// The wait between a pm2 stop and the switch: the "stopWaitMs" setting, else the default.
std::chrono::milliseconds stopWaitFor(const ConfigSettings& s);

// Carries out the configured items for fileName with the saved upload at savedPath, then
// deletes it ("删除源文件失败: %v"). The upload stays when an item fails. When a step fails
// after the application was stopped, it is started again and the first failure reported.
// Each step is logged on lg when given.
// With keepReleases set, replaced versions are kept; an item's health check that fails puts
// the kept version back (reported in report->rollbacks) and fails the deploy.
asio::awaitable<Result<void>> ProcessFile(std::string savedPath, std::string fileName,
                                          std::shared_ptr<log::Logger> lg = nullptr, DeployReport* report = nullptr);

// Deploys, replacements and rollbacks in progress, bounded by "maxConcurrentDeploys".
class DeploySlot {
 public:
  DeploySlot() = default;
  DeploySlot(DeploySlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  DeploySlot& operator=(DeploySlot&& o) noexcept {
    std::swap(held_, o.held_);
    return *this;
  }
  ~DeploySlot();
  explicit operator bool() const { return held_; }
  // A slot when fewer than max are taken (max 0: no bound, always a slot).
  static DeploySlot tryTake(int max);

 private:
  bool held_ = false;
};

// How long to wait between stopping a pm2 application and replacing its file.
void SetStopWait(std::chrono::milliseconds d);

}  // namespace kestrove::agent
