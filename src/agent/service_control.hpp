#pragma once
// Starting and stopping applications through their process manager: pm2 ("pm2"),
// systemd ("linux"), or the Windows service manager ("windows", nothing to do on Linux).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kestrove::agent {

class Service {
 public:
  virtual ~Service() = default;
  virtual bool Running() = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  virtual std::string String() const = 0;
};

class pm2Service : public Service {
 public:
  explicit pm2Service(std::string name) : Name(std::move(name)) {}
  bool Running() override;
  Result<void> Start() override;
  Result<void> Stop() override;
  std::string String() const override { return "PM2(" + Name + ")"; }
  std::string Name;
};

class linuxService : public Service {
 public:
  explicit linuxService(std::string name) : Name(std::move(name)) {}
  bool Running() override;
  Result<void> Start() override;
  Result<void> Stop() override;
  std::string String() const override { return "Systemd(" + Name + ")"; }
  std::string Name;
};

class winService : public Service {
 public:
  explicit winService(std::string name) : Name(std::move(name)) {}
  bool Running() override { return true; }
  Result<void> Start() override { return {}; }
  Result<void> Stop() override { return {}; }
  std::string String() const override { return "WindowsService(" + Name + ")"; }
  std::string Name;
};

// The implementation for a domain ("pm2", "linux", "windows"), or null for any other.
std::unique_ptr<Service> NewService(const std::string& name, const std::string& domain);

// Blocking (they run the process manager): call them on the process pool.
Result<void> StartServer(const std::string& name, const std::string& domain);
Result<void> StopServer(const std::string& name, const std::string& domain);

// Whether pm2 manages an application of exactly this name; an error when pm2 cannot be asked.
Result<bool> pm2Knows(const std::string& name);

// Time limit of every pm2 and systemctl run (default 120 s).
void SetProcessTimeout(std::chrono::milliseconds d);
std::chrono::milliseconds ProcessTimeout();

// Text without terminal colour and cursor sequences (ESC [ ... letter).
std::string stripTerminalCodes(std::string_view s);

}  // namespace kestrove::agent
