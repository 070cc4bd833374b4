// InProcessDriver.cpp - loading, ticking, answering and unloading the in-process simulated driver.
#include "InProcessDriver.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "BlockMemory.h"
#include "Scenario.h"
#include "Simulation.h"
#include "Ticker.h"

namespace Sim::InProcess {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

constexpr std::size_t BlockMappingSize = 4096;
constexpr std::uint32_t FileFlagDeleteOnClose = 0x04000000u;

struct TDriver {
  std::mutex Lock;
  void* Mapping = nullptr;
  std::unique_ptr<TSimulation> Simulation;
  int Handles = 0;
  bool UnloadOnClose = false;
  std::unique_ptr<TTicker> Ticker;  // last: stops first, before what it ticks goes away
};

TDriver& Driver() {
  static TDriver driver;  // built on first use, never at load
  return driver;
}

// A low mapping until it is handed over: every way out of a failed load unmaps it.
class TOwnedMapping {
public:
  TOwnedMapping(void* address, std::size_t size) : FAddress(address), FSize(size) {}
  ~TOwnedMapping() { FreeBlockMemory(FAddress, FSize); }
  TOwnedMapping(const TOwnedMapping&) = delete;
  TOwnedMapping& operator=(const TOwnedMapping&) = delete;
  void* Get() const { return FAddress; }
  void* Release() { return std::exchange(FAddress, nullptr); }

private:
  void* FAddress;
  std::size_t FSize;
};

TStatus LoadConfig(TSimConfig& config) {
  const char* path = std::getenv("DRAVIK_SCENARIO");
  if (path == nullptr || path[0] == '\0') return {};
  return LoadScenarioFile(path, config);
}

// Builds everything first and hands it to the driver only when all of it stands, so that a
// load that fails leaves nothing behind. Called with the driver's lock held; the ticker's
// first tick waits for it.
TStatus Load(TDriver& driver, std::uint32_t flags) {
  TSimConfig config;
  KM_TRY(LoadConfig(config));
  TOwnedMapping mapping(KM_TRY(AllocateBlockMemory(BlockMappingSize)), BlockMappingSize);
  auto simulation = std::make_unique<TSimulation>(static_cast<TRTDBlock*>(mapping.Get()), config);
  simulation->Reset(SteadyNowNs());
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1.0e9 / TickRateOf(config)));
  std::unique_ptr<TTicker> ticker;
  try {
    ticker = std::make_unique<TTicker>(period, [&driver] {
      std::lock_guard tickGuard(driver.Lock);
      if (driver.Simulation) driver.Simulation->Advance(SteadyNowNs());
    });
  } catch (const std::system_error& error) {
    return TError(TErrorKind::Resource, "the simulated driver cannot start its ticker thread: " + error.code().message());
  }
  driver.Mapping = mapping.Release();
  driver.Simulation = std::move(simulation);
  driver.UnloadOnClose = (flags & FileFlagDeleteOnClose) != 0;
  driver.Ticker = std::move(ticker);
  return {};
}

TStatus Open(std::uint32_t flags) {
  try {
    TDriver& driver = Driver();
    std::lock_guard guard(driver.Lock);
    if (!driver.Simulation) KM_TRY(Load(driver, flags));
    ++driver.Handles;
    return {};
  } catch (const std::exception& error) {
    return TError(TErrorKind::Resource, std::string("the simulated driver cannot load: ") + error.what());
  }
}

void Close() {
  TDriver& driver = Driver();
  std::unique_ptr<TTicker> ticker;
  std::unique_ptr<TSimulation> simulation;
  void* mapping = nullptr;
  {
    std::lock_guard guard(driver.Lock);
    if (driver.Handles == 0) return;
    if (--driver.Handles != 0 || !driver.UnloadOnClose) return;
    ticker = std::move(driver.Ticker);
    simulation = std::move(driver.Simulation);
    mapping = std::exchange(driver.Mapping, nullptr);
  }
  ticker.reset();  // joins outside the lock, which its last tick may be waiting for
  simulation.reset();
  KeepClosedBlockMemory(mapping, BlockMappingSize);
}

Platform::TDriverReply Control(std::uint32_t code, std::uint32_t argument) {
  TDriver& driver = Driver();
  std::lock_guard guard(driver.Lock);
  if (!driver.Simulation) return {};
  const std::uint32_t status = driver.Simulation->Control(code, argument, SteadyNowNs());
  return {status, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(driver.Mapping))};
}

constexpr Platform::TSimulatedDriverOps Ops{Open, Close, Control};

}  // namespace

const Platform::TSimulatedDriverOps& DriverOps() { return Ops; }

}  // namespace Sim::InProcess
