// InProcessDriver.cpp - loading, ticking, answering and unloading the in-process simulated driver.
#include "InProcessDriver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Scenario.h"
#include "Simulation.h"
#include "Ticker.h"
#include "platform/PosixDevices.h"

namespace Platform::Posix {

namespace {

constexpr std::size_t BlockMappingSize = 4096;

// Lock guards the other members. A non-null Simulation is what marks the driver as loaded, so
// Handles may be 0 while it stays loaded.
struct TDriver {
  std::mutex Lock;
  void* Mapping = nullptr;
  std::unique_ptr<Sim::TSimulation> Simulation;
  int Handles = 0;
  bool UnloadOnClose = false;
  std::unique_ptr<Sim::TTicker> Ticker;  // last: stops first, before what it ticks goes away
};

TDriver& Driver() {
  static TDriver driver;  // built on first use, never at load
  return driver;
}

// An unset or empty variable leaves config as it came and counts as success.
bool LoadConfig(Sim::TSimConfig& config) {
  const char* path = std::getenv("DRAVIK_SCENARIO");
  if (path == nullptr || path[0] == '\0') return true;
  if (std::string error = Sim::LoadScenarioFile(path, config); !error.empty()) {
    std::fprintf(stderr, "DRAVIK.VXD: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool OpenInProcessDriver(std::uint32_t flags) {
  TDriver& driver = Driver();
  std::lock_guard guard(driver.Lock);
  if (!driver.Simulation) {
    // The scenario is read before anything is mapped or stored, so a failed load leaves the driver
    // as it was and the next open tries again.
    Sim::TSimConfig config;
    if (!LoadConfig(config)) return false;
    void* mapping = MapLow(-1, BlockMappingSize);
    if (mapping == nullptr) return false;
    driver.Mapping = mapping;
    driver.Simulation = std::make_unique<Sim::TSimulation>(static_cast<TRTDBlock*>(mapping), config);
    driver.Simulation->Reset(Sim::SteadyNowNs());
    // Only the open that loads the driver decides this; flags of later opens are ignored.
    driver.UnloadOnClose = (flags & 0x04000000u) != 0;  // FILE_FLAG_DELETE_ON_CLOSE
    // The fraction of a nanosecond is dropped: a rate of 60 gives 16666666 ns.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1.0e9 / config.TickRate));
    // The callback takes the lock this open still holds, so a tick that comes early waits until
    // the handle is counted.
    driver.Ticker = std::make_unique<Sim::TTicker>(period, [&driver] {
      std::lock_guard tickGuard(driver.Lock);
      if (driver.Simulation) driver.Simulation->Advance(Sim::SteadyNowNs());
    });
  }
  ++driver.Handles;
  return true;
}

void CloseInProcessDriver() {
  TDriver& driver = Driver();
  std::unique_ptr<Sim::TTicker> ticker;
  std::unique_ptr<Sim::TSimulation> simulation;
  void* mapping = nullptr;
  {
    std::lock_guard guard(driver.Lock);
    if (driver.Handles == 0) return;
    // The count drops even when the driver stays: with two handles, the first close goes from 2 to
    // 1 and returns, and the second reaches 0 and unloads if the flag is set.
    if (--driver.Handles != 0 || !driver.UnloadOnClose) return;
    // Moving the members out under the lock leaves Simulation null, so a tick still waiting does
    // nothing and a later open loads afresh.
    ticker = std::move(driver.Ticker);
    simulation = std::move(driver.Simulation);
    mapping = driver.Mapping;
    driver.Mapping = nullptr;
  }
  ticker.reset();  // joins outside the lock, which its last tick may be waiting for
  // The simulation was built on the mapped block, so it goes before the mapping does.
  simulation.reset();
  UnmapLow(mapping, BlockMappingSize);
}

void InProcessControl(std::uint32_t code, std::uint32_t argument, std::uint32_t& status, std::uint32_t& address) {
  TDriver& driver = Driver();
  std::lock_guard guard(driver.Lock);
  status = 0;
  address = 0;
  if (!driver.Simulation) return;
  status = driver.Simulation->Control(code, argument, Sim::SteadyNowNs());
  address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(driver.Mapping));
}

}  // namespace Platform::Posix
