// DeviceOpens.h - the load's device opens as the system's half of the tool reads them.
// Which were the load's, which one the library holds, and their JSON.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dravik.h"
#include "platform/channel/DeviceIo.h"

// `TOpen` is the platform's record of one open (DeviceName, Route, Path, Handle, Error), the
// same on every system; the route's name is the system's.
namespace Tool::DeviceOpens {

// The opens made since the table of recent opens held `before` of them, oldest first. The
// platform keeps the last 16 and one load makes one or two: when more were made than it keeps,
// the last two.
template <class TOpen>
std::vector<TOpen> Since(std::size_t before, const std::vector<TOpen>& opens) {
  const std::size_t first = before < opens.size() ? before : (opens.size() > 2 ? opens.size() - 2 : 0);
  return std::vector<TOpen>(opens.begin() + static_cast<std::ptrdiff_t>(first), opens.end());
}

// The opens since the last open of the library's first device name.
template <class TOpen>
std::vector<TOpen> SinceFirstName(std::vector<TOpen> recent) {
  for (std::size_t i = recent.size(); i-- > 0;)
    if (recent[i].DeviceName == "\\\\.\\DRAVIK.VXD") {
      recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return recent;
}

// The open whose handle the library holds, when one opened.
template <class TOpen>
const TOpen* Reached(const std::vector<TOpen>& opens) {
  for (const TOpen& open : opens)
    if (open.Handle != Platform::InvalidHandle && open.Handle == hDravikVxd) return &open;
  return nullptr;
}

// Opens the library's device names in the order of its load until one opens, and gives the
// library that handle; false when none opens.
inline bool OpenLibraryDevice() {
  static constexpr const char* Names[] = {"\\\\.\\DRAVIK.VXD", "\\\\.\\DRAVIK"};
  for (const char* name : Names) {
    const Platform::THandle handle =
        Platform::DeviceOps().CreateFile(name, Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
    if (handle == Platform::InvalidHandle) continue;
    hDravikVxd = handle;
    break;
  }
  return hDravikVxd != DRAVIK_INVALID_HANDLE;
}

// The route of the load as JSON: the reached open's route, name and path, and every open.
template <class TOpen, class TRouteName>
nlohmann::ordered_json Json(const std::vector<TOpen>& opens, TRouteName routeName) {
  nlohmann::ordered_json json;
  const TOpen* reached = Reached(opens);
  json["Route"] = reached != nullptr ? routeName(reached->Route) : "none";
  json["DeviceName"] = reached != nullptr ? nlohmann::ordered_json(reached->DeviceName) : nullptr;
  json["Path"] = reached != nullptr && !reached->Path.empty() ? nlohmann::ordered_json(reached->Path) : nullptr;
  nlohmann::ordered_json each = nlohmann::ordered_json::array();
  for (const TOpen& open : opens)
    each.push_back({{"DeviceName", open.DeviceName},
                     {"Route", routeName(open.Route)},
                     {"Path", open.Path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(open.Path)},
                     {"Error", open.Error ? nlohmann::ordered_json(open.Error->Describe()) : nullptr}});
  json["Opens"] = each;
  return json;
}

}  // namespace Tool::DeviceOpens
