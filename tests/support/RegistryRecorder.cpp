// RegistryRecorder.cpp - the recording registry operations for tests.
#include "RegistryRecorder.h"

#include <stdexcept>

namespace Testing {

namespace {

// The operations are plain functions without a context argument, so they find their recorder
// through this pointer. It must be set for as long as RecordingOps is installed.
TRegistryRecorder* Current = nullptr;

const Platform::TRegistryOps& System() { return Platform::SystemRegistryOps(); }

bool RecordOpenKey(Platform::TRootKey root, const char* path, bool canCreate, Platform::TKeyHandle* key) {
  // Recorded before the hook and the scripted failure, so refused opens are listed too. OnOpen
  // runs before FailOpen is tested and can therefore decide the outcome of this same call.
  Current->Opens.push_back({root, path, canCreate});
  if (Current->OnOpen) Current->OnOpen(Current->Opens.back());
  if (Current->FailOpen) return false;
  return System().OpenKey(root, path, canCreate, key);
}

bool RecordQueryValue(Platform::TKeyHandle key, const char* name, std::uint32_t* type, void* data,
                      std::uint32_t capacity, std::uint32_t* size) {
  Current->Queries.push_back(name);
  return System().QueryValue(key, name, type, data, capacity, size);
}

bool RecordSetValue(Platform::TKeyHandle key, const char* name, std::uint32_t type, const void* data,
                    std::uint32_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The bytes are copied, since the caller's buffer need not outlive the call. A write refused by
  // FailWriteOf is in the record as well.
  Current->Writes.push_back({name, type, std::vector<std::uint8_t>(bytes, bytes + size)});
  if (Current->FailWriteOf == name) return false;
  return System().SetValue(key, name, type, data, size);
}

bool RecordDeleteValue(Platform::TKeyHandle key, const char* name) { return System().DeleteValue(key, name); }

bool RecordDeleteKey(Platform::TRootKey root, const char* path) { return System().DeleteKey(root, path); }

bool RecordCloseKey(Platform::TKeyHandle key) {
  ++Current->Closes;
  // The system's close comes first in the expression, so the real key is closed even when
  // FailClose turns the answer into false.
  return System().CloseKey(key) && !Current->FailClose;
}

constexpr Platform::TRegistryOps RecordingOps{RecordOpenKey,     RecordQueryValue, RecordSetValue,
                                              RecordDeleteValue, RecordDeleteKey,  RecordCloseKey};

}  // namespace

TRegistryRecorder::TRegistryRecorder() {
  // Thrown before anything is changed. The destructor does not run for a constructor that throws,
  // so the recorder already living stays installed.
  if (Current != nullptr) throw std::logic_error("only one registry recorder at a time");
  Current = this;
  FPrevious = Platform::ReplaceRegistryOps(&RecordingOps);
}

TRegistryRecorder::~TRegistryRecorder() {
  // The former table goes back before Current is cleared, so no recording function can meet a null
  // recorder.
  Platform::ReplaceRegistryOps(FPrevious);
  Current = nullptr;
}

// One name per attempted write, in call order, with repeats and refused writes included.
std::vector<std::string> TRegistryRecorder::WrittenNames() const {
  std::vector<std::string> names;
  for (const TWrite& write : Writes) names.push_back(write.Name);
  return names;
}

}  // namespace Testing
