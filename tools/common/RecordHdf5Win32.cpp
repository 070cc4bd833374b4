// RecordHdf5Win32.cpp - dravik record in a build without the HDF5 library.
// The Windows target has none: --hdf5 is refused with one line, CSV stays.
#include "RecordFile.h"

namespace Tool {

const bool Hdf5Recordings = false;

Platform::TResult<std::unique_ptr<TRecordFile>> OpenHdf5Recording(const std::string& path, const TRecordLayout&,
                                                                  bool) {
  return Platform::TError(Platform::TErrorKind::Invalid,
                          "cannot write " + path + ": this dravik was built without the HDF5 library; record into CSV (--csv)");
}

Platform::TResult<std::unique_ptr<TBrokerFile>> OpenBrokerHdf5(const std::string& path, const TBrokerLayout&, bool) {
  return OpenHdf5Recording(path, {}, false).Error();
}

}  // namespace Tool
