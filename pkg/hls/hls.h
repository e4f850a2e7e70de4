// The HLS side's file-system layer: `hlsFileLayer()` is the layer through
// which segments are staged and read back. It is a disk layer from the
// start of the process; `SetUseMemoryAsDiskFlag` chooses its kind once
// (memory for true, disk for false), and after that first call the kind
// never changes again.
//
// Thread contract: `hlsFileLayer()` reads the current layer without a lock,
// so `SetUseMemoryAsDiskFlag` is called before any thread uses the layer.
// `SetUseMemoryAsDiskFlag` itself is safe against concurrent calls: only
// the first one runs, and the others wait until it has finished.
#pragma once

#include <memory>

#include "pkg/utils/filesystemlayer/filesystemlayer.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mock/mock.h"

namespace hls {

// The current layer.
std::shared_ptr<filesystemlayer::IFileSystemLayer> hlsFileLayer();

// The first call makes hlsFileLayer() a new, empty memory layer (flag
// true) or a disk layer (flag false), keeping the current one when it is
// of that kind already. Every later call does nothing.
void SetUseMemoryAsDiskFlag(bool flag);

// The package's logger (the global logger) and clock (the standard clock).
mivolog::LoggerPtr Log();
std::shared_ptr<mock::Clock> Clock();

}  // namespace hls
