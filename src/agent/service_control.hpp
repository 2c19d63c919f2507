#pragma once
#include <optional>
// Starting and stopping applications through their process manager: pm2 ("pm2"),
// systemd ("linux"), or the Windows service manager ("windows", nothing to do on Linux).
#include <expected>
#include <memory>
#include <string>

namespace kestrove::agent {

class Service {
 public:
  virtual ~Service() = default;
  virtual bool Running() = 0;
  virtual std::expected<void, std::string> Start() = 0;
  virtual std::expected<void, std::string> Stop() = 0;
  virtual std::string String() const = 0;
};

class pm2Service : public Service {
 public:
  explicit pm2Service(std::string name) : Name(std::move(name)) {}
  bool Running() override;
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;
  std::string String() const override { return "PM2(" + Name + ")"; }
  std::string Name;
};

class linuxService : public Service {
 public:
  explicit linuxService(std::string name) : Name(std::move(name)) {}
  bool Running() override;
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;
  std::string String() const override { return "Systemd(" + Name + ")"; }
  std::string Name;
};

class winService : public Service {
 public:
  explicit winService(std::string name) : Name(std::move(name)) {}
  bool Running() override { return true; }
  std::expected<void, std::string> Start() override { return {}; }
  std::expected<void, std::string> Stop() override { return {}; }
  std::string String() const override { return "WindowsService(" + Name + ")"; }
  std::string Name;
};

// The implementation for a domain ("pm2", "linux", "windows"), or null for any other.
std::unique_ptr<Service> NewService(const std::string& name, const std::string& domain);

// Blocking (they run the process manager): call them on the blocking pool.
std::expected<void, std::string> StartServer(const std::string& name, const std::string& domain);
std::expected<void, std::string> StopServer(const std::string& name, const std::string& domain);

// Whether pm2 manages an application of exactly this name; nullopt when pm2 cannot be asked.
std::optional<bool> pm2Knows(const std::string& name);

}  // namespace kestrove::agent
