#pragma once

#include "audio/hal/AudioHardwareTypes.h"
#include "audio/hal/TapDescription.h"
#include "runtime/UUID.h"

#include <functional>

// The steps both processors take alike to build and tear down their tap path, on the thread that
// builds or tears it down.
namespace tolvo::TapPathSteps {

// What a refused tap means to the path that asked for it.
enum class Refusal { permissionDenied, failure };

// Makes `description` our private tap under `uuid`, muting what it taps, and creates it. Throws
// AudioTapError::osStatus, or AudioTapError::permissionDenied for a refusal where `refusal` says so.
hal::ObjectID createTap(hal::TapDescription& description, const UUID& uuid, Refusal refusal);

// Gives the live tap `description` in place of the one it was made with; the status of the write.
hal::Status rewriteTap(hal::ObjectID tap, const hal::TapDescription& description);

// Creates the IO callback on `device` and starts it. `proc` holds the callback as soon as it
// exists; on either failure `tearDown` runs first, then AudioTapError::osStatus is thrown.
void startIOProc(hal::ObjectID device, hal::IOBlock block, hal::IOProcID& proc, const std::function<void()>& tearDown);

// Destroys the aggregate device, then the tap, each where it exists, and forgets them.
void destroyAggregateAndTap(hal::ObjectID& aggregate, hal::ObjectID& tap);

} // namespace tolvo::TapPathSteps
