// The task pool, the task queue ring and the bucket bitset.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tierswap/src/dynamic_bitset.h"
#include "tierswap/src/filesystem/nvme_file_swap_task.h"
#include "tierswap/src/ts_obj_pool.h"
#include "tierswap/src/ts_task_queue.h"
#include "tierswap/ts_test_util.h"

using namespace ryx::tierswap;
using ryx::tierswap::test::TsLogSink;
using ryx::tierswap::test::WaitFor;

namespace {

// Four 64-bit words, so the pointer arithmetic below steps one whole 32-byte object at a time.
struct Obj {
    uint64_t v[4] = {};
};

// A pool of capacity 3 hands out its objects as one contiguous block in rising address order,
// returns them last-in first-out, and falls back to heap objects once it is empty.
TEST(TsObjPoolTest, LifoInAddressOrderThenHeap)
{
    TsLogSink::Install();
    TsObjPool<Obj> pool;
    pool.SetName("P");
    pool.SetCapacity(3);
    ASSERT_EQ(pool.Initialize(), 0);
    Obj *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(pool.Get(a));
    ASSERT_TRUE(pool.Get(b));
    ASSERT_TRUE(pool.Get(c));
    // The first three Gets are adjacent in memory: b is a + 1 and c is a + 2.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    pool.Return(b);
    Obj *again = nullptr;
    // b was the last one returned, so it is the first one handed out again.
    ASSERT_TRUE(pool.Get(again));
    EXPECT_EQ(again, b);

    // Dry pool: a heap object, freed on return (ASan checks the free).
    Obj *heap = nullptr;
    // a, c and again (which is b) are all out, so this Get must come from the heap and log the
    // debug line.
    ASSERT_TRUE(pool.Get(heap));
    EXPECT_FALSE(pool.IsPooled(heap));
    EXPECT_TRUE(TsLogSink::Has("Create new object from malloc lib for pool P as pool is fully", TS_LOG_DEBUG));
    pool.Return(heap);
    // Size counts only pooled objects held by the pool. All three are still out, so it is 0, and
    // returning the heap object does not raise it.
    EXPECT_EQ(pool.Size(), 0u);
    // Returning nullptr is accepted and changes no count.
    pool.Return(nullptr);
    // again and b are the same pointer, so returning a, b and c brings every pooled object home
    // and Size back to 3.
    for (Obj *o : {a, b, c}) {
        pool.Return(o);
    }
    EXPECT_EQ(pool.Size(), 3u);

    TsLogSink::Clear();
    // A second Initialize still returns 0, logs, and keeps the three objects it already has.
    EXPECT_EQ(pool.Initialize(), 0);
    EXPECT_TRUE(TsLogSink::Has("Obj pool already initialized"));
    EXPECT_EQ(pool.Size(), 3u);
}

TEST(TsObjPoolTest, ZeroCapacityIsRefused)
{
    TsLogSink::Install();
    TsObjPool<Obj> pool;
    pool.SetCapacity(0);
    // Zero capacity fails with -3 from the ring setup, and the pool then has no first object.
    EXPECT_EQ(pool.Initialize(), -3);
    EXPECT_EQ(pool.First(), nullptr);
    EXPECT_TRUE(TsLogSink::Has("Failed to initialize ring buffer, result -3"));
}

TEST(SwapTaskTest, ResetKeepsTheRetryCount)
{
    NVMeFileSwapTask task;
    task.retryCount = 2;
    task.ioType = TS_IO_READ;
    task.length = 5;
    // Reset puts the I/O type back to TS_IO_ALLOC_WRITE and the length to 0, but leaves retryCount
    // as it was.
    task.Reset();
    EXPECT_EQ(task.retryCount, 2);
    EXPECT_EQ(task.ioType, TS_IO_ALLOC_WRITE);
    EXPECT_EQ(task.length, 0u);
}

TEST(TsTaskQueueTest, FrontAndBackPositionsAndStop)
{
    TsTaskQueue<int> queue;
    // On an empty 4-slot ring, a front push (true) lands in slot 3, as the head moves back from 0
    // and wraps. A back push (false) lands in slot 0.
    ASSERT_EQ(queue.Initialize(4), 0);
    int x = 1, y = 2;
    ASSERT_EQ(queue.Push(&x, true), 0);
    EXPECT_EQ(queue.Head(), 3u);
    EXPECT_EQ(queue.At(3), &x);
    ASSERT_EQ(queue.Push(&y, false), 0);
    EXPECT_EQ(queue.At(0), &y);
    int *out = nullptr;
    // A front Pop takes x, so y alone is left.
    ASSERT_TRUE(queue.Pop(out, true));
    EXPECT_EQ(out, &x);

    // A stop needs no room and wins over queued tasks when asked to.
    ASSERT_TRUE(queue.TryPush(&x, false));
    ASSERT_TRUE(queue.TryPush(&x, false));
    ASSERT_TRUE(queue.TryPush(&x, false));
    // y and three x fill all 4 slots, so a fourth TryPush fails instead of waiting.
    EXPECT_FALSE(queue.TryPush(&x, false));
    queue.RequestStop();
    EXPECT_FALSE(queue.Pop(out, true));
    // Close hands back the four tasks still queued, and a Push after it is refused with
    // TS_ERR_PATH_DOWN.
    EXPECT_EQ(queue.Close().size(), 4u);
    EXPECT_EQ(queue.Push(&x, false), TS_ERR_PATH_DOWN);
}

TEST(TsTaskQueueTest, FullQueueWaitsForTheConsumer)
{
    TsTaskQueue<int> queue;
    ASSERT_EQ(queue.Initialize(2), 0);
    int v = 0;
    ASSERT_EQ(queue.Push(&v, false), 0);
    ASSERT_EQ(queue.Push(&v, false), 0);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        // The ring is full at 2, so this Push must block until the main thread pops.
        EXPECT_EQ(queue.Push(&v, false), 0);
        pushed = true;
    });
    // 20 ms gives the producer time to reach its Push. pushed still being false shows it is
    // waiting, not failing.
    usleep(20000);
    EXPECT_FALSE(pushed.load());
    int *out = nullptr;
    ASSERT_TRUE(queue.Pop(out, true));
    producer.join();
    EXPECT_TRUE(pushed.load());
    // One pop and one blocked push leave the ring full again at 2.
    EXPECT_EQ(queue.Size(), 2u);
    // A zero-capacity queue is refused with -3, the same code the pool uses.
    EXPECT_EQ(TsTaskQueue<int>().Initialize(0), -3);
}

// A consumer that found the ring empty sleeps, after its idle spin if it
// has one: every later push, and a stop, must wake it.
TEST(TsTaskQueueTest, SleepingConsumerWakesForEachPushAndForAStop)
{
    // Runs once with no idle spin and once with a 50 µs spin before the consumer sleeps.
    for (auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(50)}) {
        SCOPED_TRACE(spin.count());
        TsTaskQueue<int> queue;
        queue.SetIdleSpin(spin);
        ASSERT_EQ(queue.Initialize(4), 0);
        std::atomic<int> taken{0};
        std::thread consumer([&] {
            int *out = nullptr;
            // Pop(out, false) waits for a task and returns false only on a stop, which ends the
            // loop.
            while (queue.Pop(out, false)) {
                taken.fetch_add(1);
            }
        });
        int v = 0;
        for (int i = 1; i <= 40; ++i) {
            // Pushes alternate front and back. Each one waits until the consumer has taken it, so
            // every push finds the ring empty and the consumer idle.
            ASSERT_EQ(queue.Push(&v, i % 2 == 0), 0);
            ASSERT_TRUE(WaitFor([&] { return taken.load() == i; })) << i;
            if (i % 8 == 0) {
                usleep(2000);  // past the spin, so the next push finds it asleep
            }
        }
        // TryPush must wake the sleeper just as Push does.
        ASSERT_TRUE(queue.TryPush(&v, false));
        ASSERT_TRUE(WaitFor([&] { return taken.load() == 41; }));
        // Lets the consumer fall asleep again, so the stop has to wake a sleeping Pop.
        usleep(2000);
        queue.RequestStop();
        consumer.join();
        // All 41 tasks were taken, and none was left behind by the stop.
        EXPECT_EQ(queue.Size(), 0u);
    }
}

TEST(DynamicBitSetTest, BoxesByCapacity)
{
    struct Case {
        uint32_t capacity;
        uint16_t boxes;
    } cases[] = {{32768, 0}, {32769, 2}, {65536, 2}, {256, 0}, {33554432, 1024}};
    for (const auto &c : cases) {
        DynamicBitSet bits;
        ASSERT_EQ(bits.Initialize(c.capacity), 0);
        EXPECT_EQ(bits.BoxCount(), c.boxes) << c.capacity;
    }
    DynamicBitSet zero;
    EXPECT_EQ(zero.Initialize(0), -3);
}

TEST(DynamicBitSetTest, SearchCases)
{
    TsLogSink::Install();
    {
        DynamicBitSet bits;  // capacity 100, 0..63 used: next is 64
        ASSERT_EQ(bits.Initialize(100), 0);
        uint32_t pos = 0;
        for (int i = 0; i < 64; ++i) {
            // Each search from 0 sets the lowest free bit, so these calls set 0..63 and the next
            // call crosses into the second word.
            ASSERT_TRUE(bits.FindAndSet(0, pos));
        }
        ASSERT_TRUE(bits.FindAndSet(0, pos));
        EXPECT_EQ(pos, 64u);
    }
    {
        DynamicBitSet bits;  // capacity 70, all used but 10
        ASSERT_EQ(bits.Initialize(70), 0);
        uint32_t pos = 0;
        for (int i = 0; i < 70; ++i) {
            // Starting each search at the last position found fills 0..69 in order.
            ASSERT_TRUE(bits.FindAndSet(pos, pos));
        }
        EXPECT_TRUE(bits.Unset(10));
        TsLogSink::Clear();
        pos = 64;
        EXPECT_FALSE(bits.FindAndSet(64, pos));  // only the tail bit 70 is free from word 1 on
        // An ordinary miss sets pos to 0 and logs nothing.
        EXPECT_EQ(pos, 0u);
        EXPECT_TRUE(TsLogSink::Snapshot().empty());
        // A search from 0 finds the freed bit 10.
        ASSERT_TRUE(bits.FindAndSet(0, pos));
        EXPECT_EQ(pos, 10u);
        // Full set and start at the capacity: error line, pos unchanged.
        pos = 33;
        EXPECT_FALSE(bits.FindAndSet(0, pos));
        EXPECT_FALSE(bits.FindAndSet(70, pos));
        EXPECT_EQ(pos, 33u);
        // Both calls log the invalid-params line once each, unlike the silent miss above.
        EXPECT_EQ(TsLogSink::Count("Invalid params, may be start pos or true count exceed capacity."), 2u);
    }
    {
        DynamicBitSet bits;  // start 5 with bit 2 free: the word search finds 2
        ASSERT_EQ(bits.Initialize(64), 0);
        uint32_t pos = 0;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(bits.FindAndSet(0, pos));
        }
        bits.Unset(2);
        ASSERT_TRUE(bits.FindAndSet(5, pos));
        // A start is not a lower bound inside its own word: start 5 returned bit 2.
        EXPECT_EQ(pos, 2u);
    }
    {
        DynamicBitSet bits;  // a full box is jumped over
        ASSERT_EQ(bits.Initialize(65536), 0);
        uint32_t pos = 0;
        for (uint32_t i = 0; i < 32768; ++i) {
            ASSERT_TRUE(bits.FindAndSet(pos, pos));
        }
        // BoxUsed(0) counts the set bits in the first box, which now holds all 32768.
        EXPECT_EQ(bits.BoxUsed(0), 32768u);
        ASSERT_TRUE(bits.FindAndSet(100, pos));
        // Start 100 lies in the full box, so the search moves on to the first bit of box 1.
        EXPECT_EQ(pos, 32768u);
    }
}

TEST(DynamicBitSetTest, ReleasingAFreePositionChangesNoCount)
{
    DynamicBitSet bits;
    ASSERT_EQ(bits.Initialize(40000), 0);
    uint32_t pos = 0;
    ASSERT_TRUE(bits.FindAndSet(0, pos));
    EXPECT_TRUE(bits.Unset(pos));
    // Unsetting a bit that is already free returns false.
    EXPECT_FALSE(bits.Unset(pos));
    // A bit never set fails the same way, and so does 40000, which is the capacity itself.
    EXPECT_FALSE(bits.Unset(39999));
    EXPECT_FALSE(bits.Unset(40000));
    // None of the failed Unsets moved the total or the box count.
    EXPECT_EQ(bits.TrueCount(), 0u);
    EXPECT_EQ(bits.BoxUsed(0), 0u);
    ASSERT_TRUE(bits.FindAndSet(0, pos));
    EXPECT_EQ(bits.Initialize(10), 0);  // set up already: unchanged
    EXPECT_EQ(bits.Capacity(), 40000u);
    // The one bit set after the re-Initialize is still counted, so the earlier state was kept.
    EXPECT_EQ(bits.TrueCount(), 1u);
}

}  // namespace
