#include "pkg/hls/hls.h"

#include <mutex>

namespace hls {

namespace {

using filesystemlayer::FslType;
using filesystemlayer::IFileSystemLayer;

std::shared_ptr<IFileSystemLayer>& layerSlot() {
  // Never destroyed: threads may still stage through it while the process
  // exits.
  static auto* slot = new std::shared_ptr<IFileSystemLayer>(std::make_shared<filesystemlayer::FslDisk>());
  return *slot;
}

// Constant-initialised, so it is ready before any code runs.
std::once_flag switchGuard;

}  // namespace

std::shared_ptr<IFileSystemLayer> hlsFileLayer() { return layerSlot(); }

void SetUseMemoryAsDiskFlag(bool flag) {
  std::call_once(switchGuard, [flag] {
    const FslType wanted = flag ? FslType::Memory : FslType::Disk;
    auto& slot = layerSlot();
    if (slot && slot->Type() == wanted) return;
    if (flag) {
      slot = std::make_shared<filesystemlayer::FslMemory>();
    } else {
      slot = std::make_shared<filesystemlayer::FslDisk>();
    }
  });
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

std::shared_ptr<mock::Clock> Clock() { return mock::StdClock(); }

}  // namespace hls
