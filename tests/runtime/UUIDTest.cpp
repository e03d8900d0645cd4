#include "runtime/UUID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace tolvo;

TEST(UUID, RandomOnesAreDistinctVersion4InCanonicalUppercaseForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = UUID::random().toString();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}
