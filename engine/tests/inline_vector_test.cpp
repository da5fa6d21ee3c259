/*
 * Exercises InlineVector, which keeps elements in place up to its inline capacity and moves them
 * to a heap block beyond it. The tests cover growth, reserve, assign, appends that refer to the
 * vector's own elements, copies, moves and copies that fail part way. Tracked counts live
 * instances through its constructors and destructor. The fixture zeroes that count before each
 * test and requires it to be zero again afterwards, so a leaked or doubly destroyed element fails
 * the test. CopiedOnGrowth sends moves through the faultable copy so that growth can be made to
 * throw midway.
 */
#include "core/inline_vector.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavix {
namespace {

// Counts live instances so that every construction is matched by exactly one
// destruction; a copy can be told to fail.
struct Tracked {
    // Net count of existing Tracked objects: each constructor adds one and the destructor takes
    // one away. Every test shares it, hence the reset in SetUp.
    static inline int live = 0;
    // A value of -1 never faults. A value n above zero lets n more copies succeed and makes the
    // next one throw; with 2, two copies count down to 0 and the third throws.
    static inline int copies_before_fault = -1;

    std::string text;

    explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
    Tracked(const Tracked& other) : text(other.text) {
        // Throws before live is raised, so a failed copy adds nothing to the count and, never
        // finished, is never destroyed, which keeps the count balanced.
        if (copies_before_fault == 0) throw std::runtime_error("copy fault");
        if (copies_before_fault > 0) --copies_before_fault;
        ++live;
    }
    Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

// Moving may throw, so growth has to copy.
struct CopiedOnGrowth : Tracked {
    using Tracked::Tracked;
    CopiedOnGrowth(const CopiedOnGrowth&) = default;
    // Here other is an lvalue, so this move runs Tracked's copy constructor, counting down
    // copies_before_fault and able to throw.
    CopiedOnGrowth(CopiedOnGrowth&& other) noexcept(false) : Tracked(other) {}
};

template <class V>
std::vector<std::string> texts(const V& v) {
    std::vector<std::string> out;
    for (const auto& item : v) out.push_back(item.text);
    return out;
}

class InlineVectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::live = 0;
        Tracked::copies_before_fault = -1;
    }
    void TearDown() override { EXPECT_EQ(Tracked::live, 0) << "an element leaked or died twice"; }
};

TEST_F(InlineVectorTest, grows_past_the_inline_capacity_keeping_order) {
    InlineVector<Tracked, 2> v;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 2u);
    v.emplace_back("a");
    v.push_back(Tracked("b"));
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(Tracked::live, 2);

    // The third element exceeds the inline capacity of 2 and forces the move to the heap.
    for (const char* t : {"c", "d", "e"}) v.emplace_back(t);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.size(), 5u);
    EXPECT_GE(v.capacity(), 5u);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(v.front().text, "a");
    EXPECT_EQ(v.back().text, "e");
    EXPECT_EQ(v[2].text, "c");
    // Five, not more: the temporary passed to push_back and the originals left behind by growth
    // are already destroyed.
    EXPECT_EQ(Tracked::live, 5);

    // clear destroys the elements and keeps the block.
    const std::size_t capacity = v.capacity();
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), capacity);
    EXPECT_EQ(Tracked::live, 0);
    v.emplace_back("f");
    EXPECT_EQ(texts(v), (std::vector<std::string>{"f"}));
}

TEST_F(InlineVectorTest, reserve_moves_to_the_heap_only_past_the_inline_capacity) {
    InlineVector<Tracked, 2> v{Tracked("a")};
    // A request no larger than the inline capacity of 2 keeps the elements inline.
    v.reserve(2);
    EXPECT_TRUE(v.is_inline());
    v.reserve(6);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.capacity(), 6u);
    v.reserve(3);
    EXPECT_EQ(v.capacity(), 6u);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Tracked::live, 1);
}

TEST_F(InlineVectorTest, assign_replaces_the_elements_with_copies_of_a_range) {
    const std::vector<Tracked> three{Tracked("a"), Tracked("b"), Tracked("c")};
    InlineVector<Tracked, 2> v{Tracked("x")};
    v.assign(three.begin(), three.end());
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c"}));
    v.assign(three.begin(), three.begin() + 1);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a"}));
    v.assign(three.end(), three.end());
    EXPECT_TRUE(v.empty());
    // Only the three elements in the source vector remain; v is empty and the replaced "x" is
    // gone.
    EXPECT_EQ(Tracked::live, 3);
}

TEST_F(InlineVectorTest, an_element_of_the_vector_can_be_appended_while_it_grows) {
    InlineVector<Tracked, 1> v{Tracked("a")};
    // With its capacity of 1 full, this append reallocates while its argument still refers into
    // the old storage; the expected texts show the element is copied intact.
    v.push_back(v[0]);
    v.push_back(std::as_const(v).back());
    v.emplace_back(v[1]);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "a", "a", "a"}));
}

TEST_F(InlineVectorTest, copies_are_independent_inline_or_on_the_heap) {
    // Counts 0, 1 and 2 fit the inline capacity, so their copies stay inline; a count of 5 puts
    // the copy on the heap.
    for (std::size_t count : {0u, 1u, 2u, 5u}) {
        InlineVector<Tracked, 2> original;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < count; ++i) {
            original.emplace_back(std::to_string(i));
            expected.push_back(std::to_string(i));
        }
        InlineVector<Tracked, 2> copy(original);
        EXPECT_EQ(copy.is_inline(), count <= 2) << count;
        original.emplace_back("extra");
        if (!copy.empty()) copy[0].text = "changed";
        EXPECT_EQ(original[0].text, count ? "0" : "extra") << count;
        if (count) expected[0] = "changed";
        EXPECT_EQ(texts(copy), expected) << count;

        InlineVector<Tracked, 2> assigned{Tracked("x"), Tracked("y"), Tracked("z")};
        assigned = copy;
        EXPECT_EQ(texts(assigned), expected) << count;
        const InlineVector<Tracked, 2>& same = assigned;
        assigned = same;
        EXPECT_EQ(texts(assigned), expected) << count;
        // original holds count elements plus "extra", while copy and assigned hold count each: for
        // count 5 that is 6 + 5 + 5 = 16.
        EXPECT_EQ(Tracked::live, static_cast<int>(3 * count + 1)) << count;
    }
}

TEST_F(InlineVectorTest, moves_leave_the_source_empty_and_take_a_heap_block_whole) {
    InlineVector<Tracked, 2> inline_source{Tracked("a"), Tracked("b")};
    // From an inline source the elements are moved out one by one, leaving the source empty and
    // still inline.
    InlineVector<Tracked, 2> moved(std::move(inline_source));
    EXPECT_TRUE(inline_source.empty());
    EXPECT_TRUE(inline_source.is_inline());
    EXPECT_EQ(texts(moved), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Tracked::live, 2);

    InlineVector<Tracked, 2> heap_source{Tracked("c"), Tracked("d"), Tracked("e")};
    const Tracked* first = &heap_source[0];
    moved = std::move(heap_source);
    // The same address shows that the heap block itself changed owners and no element was moved.
    EXPECT_EQ(&moved[0], first);
    EXPECT_TRUE(heap_source.empty());
    EXPECT_EQ(heap_source.capacity(), 2u);
    EXPECT_EQ(texts(moved), (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(Tracked::live, 3);

    // The moved-from vector stays usable.
    heap_source.emplace_back("f");
    EXPECT_EQ(texts(heap_source), (std::vector<std::string>{"f"}));

    InlineVector<Tracked, 2> back_inline{Tracked("g")};
    moved = std::move(back_inline);
    EXPECT_TRUE(moved.is_inline());
    EXPECT_EQ(texts(moved), (std::vector<std::string>{"g"}));
    InlineVector<Tracked, 2>& same = moved;
    moved = std::move(same);
    EXPECT_EQ(texts(moved), (std::vector<std::string>{"g"}));
    EXPECT_EQ(Tracked::live, 2);
}

TEST_F(InlineVectorTest, a_failed_copy_during_growth_leaves_the_vector_as_it_was) {
    InlineVector<CopiedOnGrowth, 2> v{CopiedOnGrowth("a"), CopiedOnGrowth("b")};
    // The new element is copied first, then "a"; copying "b" fails.
    Tracked::copies_before_fault = 2;
    // Growth throws on its third copy, yet the vector must keep its two inline elements, as
    // checked below.
    EXPECT_THROW(v.push_back(CopiedOnGrowth("c")), std::runtime_error);
    Tracked::copies_before_fault = -1;
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b"}));
    // Two: the partial copies of "c" and "a" and the temporary argument have all been destroyed.
    EXPECT_EQ(Tracked::live, 2);

    v.push_back(CopiedOnGrowth("c"));
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(InlineVectorTest, a_failed_copy_construction_destroys_the_copies_it_made) {
    // Inline and on the heap: the last element's copy fails.
    for (std::size_t count : {2u, 5u}) {
        InlineVector<Tracked, 2> original;
        for (std::size_t i = 0; i < count; ++i) original.emplace_back(std::to_string(i));
        // Lets every copy but the last succeed, so the fault comes after count - 1 copies were
        // made.
        Tracked::copies_before_fault = static_cast<int>(count) - 1;
        EXPECT_THROW((InlineVector<Tracked, 2>(original)), std::runtime_error) << count;
        Tracked::copies_before_fault = -1;
        // Only the original's count elements remain, so the copies made before the fault were
        // destroyed.
        EXPECT_EQ(Tracked::live, static_cast<int>(count)) << count;
    }
}

TEST(InlineVector, nests_as_the_monitor_output_does) {
    InlineVector<InlineVector<int, 1>, 1> outer;
    outer.emplace_back().push_back(1);
    outer.emplace_back(InlineVector<int, 1>{2, 3});
    outer.back().push_back(4);
    InlineVector<InlineVector<int, 1>, 1> copy = outer;
    outer[0][0] = 9;
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0][0], 1);
    EXPECT_EQ(std::vector<int>(copy[1].begin(), copy[1].end()), (std::vector<int>{2, 3, 4}));
}

}  // namespace
}  // namespace kavix
