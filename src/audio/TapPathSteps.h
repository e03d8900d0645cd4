#pragma once

#include "audio/hal/AudioHardwareTypes.h"
#include "audio/hal/TapDescription.h"
#include "runtime/UUID.h"

#include <functional>

// The steps both processors take alike to build and tear down their tap path. Main thread.
namespace tolvo::TapPathSteps {

// Makes `description` our private tap under `uuid`, muting what it taps, and creates it. Throws
// AudioTapError::permissionDenied when recording is refused, else AudioTapError::osStatus.
hal::ObjectID createTap(hal::TapDescription& description, const UUID& uuid);

// Creates the IO callback on `device` and starts it. `proc` holds the callback as soon as it
// exists; on either failure `tearDown` runs first, then AudioTapError::osStatus is thrown.
void startIOProc(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& proc, const std::function<void()>& tearDown);

// Destroys the aggregate device, then the tap, each where it exists, and forgets them.
void destroyAggregateAndTap(hal::ObjectID& aggregate, hal::ObjectID& tap);

} // namespace tolvo::TapPathSteps
