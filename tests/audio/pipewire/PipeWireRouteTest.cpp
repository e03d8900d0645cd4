#include "audio/pipewire/PipeWireRoute.h"

#include <gtest/gtest.h>

#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>

#include <cstdint>

using namespace tolvo;

namespace {

// A route as a card device announces it, with the fields the server sends before and after ours.
const spa_pod* route(std::uint8_t (&buffer)[1024], std::uint32_t direction, int device, const char* name) {
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route, SPA_PARAM_ROUTE_index, SPA_POD_Int(3),
        SPA_PARAM_ROUTE_direction, SPA_POD_Id(direction), SPA_PARAM_ROUTE_device, SPA_POD_Int(device),
        SPA_PARAM_ROUTE_name, SPA_POD_String(name), SPA_PARAM_ROUTE_priority, SPA_POD_Int(100)));
}

TEST(PipeWireRoute, ReadsTheDirectionTheProfileDeviceAndTheName) {
    std::uint8_t buffer[1024];
    const auto headphones = parseRoute(route(buffer, SPA_DIRECTION_OUTPUT, 4, "analog-output-headphones"));
    ASSERT_TRUE(headphones);
    EXPECT_TRUE(headphones->output);
    EXPECT_EQ(headphones->device, 4);
    EXPECT_EQ(headphones->name, "analog-output-headphones");

    const auto microphone = parseRoute(route(buffer, SPA_DIRECTION_INPUT, 0, "analog-input-mic"));
    ASSERT_TRUE(microphone);
    EXPECT_FALSE(microphone->output);

    // Anything that is not a route object.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* props = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1)));
    EXPECT_FALSE(parseRoute(props));
    EXPECT_FALSE(parseRoute(nullptr));
}

} // namespace
