// Host-side runtime subset of the CPU device layer.
//
// The runtime's types, status codes and call declarations are the toolkit's
// own (the Thrust and CUB headers of the host build include them too); the
// layer defines the calls the module makes, with the platform's behaviour,
// in runtime.cpp. Host code compiled for the CPU therefore reads exactly like
// host code compiled for the GPU.
#pragma once

#include <cuda_runtime_api.h>
