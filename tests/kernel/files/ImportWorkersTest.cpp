// The import machinery on its own: flow control, layer ids, and the worker set's promise that
// every queued piece comes back (also when its parse throws) and that a stop releases every
// worker.

#include "FilesTestHelpers.h"

#include "files/ImportWorkers.h"
#include "foundation/DataBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace Travine;

// A backlog that reaches the limit pauses reading, and dropping below the limit is not enough to
// resume. With a limit of 100, queuing 100 and parsing 60 leaves 40 and reading stays paused; only
// parsing the last 40 opens it again.
TEST(ReadFlowControl, PausesAtTheLimitAndReopensWhenAllIsParsed)
{
    struct Step { char op; uint32_t count; bool readable; };
    // The flag is compared only on '?' steps; on 'r' and 'd' steps it is ignored.
    struct Case { const char* name; std::vector<Step> steps; };
    // op: 'r' AddReadLen, 'd' AddDealLen, '?' IsReadable (count unused)
    const std::vector<Case> cases = {
        {"below the limit", {{'r', 99, true}, {'?', 0, true}}},
        {"pause until the backlog is parsed",
         {{'r', 100, true}, {'?', 0, false}, {'d', 60, false}, {'?', 0, false}, {'d', 40, false}, {'?', 0, true},
          {'r', 99, true}, {'?', 0, true}}},
        {"everything parsed before the pause is seen",
         {{'r', 100, true}, {'d', 100, true}, {'?', 0, true}, {'r', 99, true}, {'?', 0, true}}},
        {"queued again while paused", {{'r', 150, true}, {'?', 0, false}, {'d', 150, false}, {'?', 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CReadFlowControl flow;
        flow.SetMaxLen(100);
        for (const Step& s : c.steps) {
            if (s.op == 'r')
                flow.AddReadLen(s.count);
            else if (s.op == 'd')
                flow.AddDealLen(s.count);
            else
                EXPECT_EQ(flow.IsReadable(), s.readable);
        }
    }
}

TEST(ReadFlowControl, WaitEndsOnParsedBacklogOrAbort)
{
    CReadFlowControl flow;
    flow.SetMaxLen(10);
    flow.AddReadLen(10);
    EXPECT_FALSE(flow.IsReadable());
    std::thread parser([&] { flow.AddDealLen(10); });
    EXPECT_TRUE(flow.WaitReadable());
    parser.join();
    // The refused IsReadable and the wait that follows count as one pause, whether the parser
    // thread runs before or during the wait.
    EXPECT_EQ(flow.GetPauseCount(), 1u);

    // The backlog is back at the limit and nothing parses it this time, so only Abort can end the
    // wait, which then returns false.
    flow.AddReadLen(10);
    std::thread stopper([&] { flow.Abort(); });
    EXPECT_FALSE(flow.WaitReadable());
    stopper.join();
}

TEST(ImportLayerMap, IdsInOrderOfFirstUseModulo64)
{
    CImportLayerMap map;
    EXPECT_EQ(map.GetLayerIDByName("metal"), 0);
    EXPECT_EQ(map.GetLayerIDByName("poly"), 1);
    EXPECT_EQ(map.GetLayerIDByName("metal"), 0);
    for (int i = 2; i < 64; ++i)
        EXPECT_EQ(map.GetLayerIDByName("L" + std::to_string(i)), i);
    // The 64 names before this one took ids 0 to 63, so the next id is 64 % 64 = 0, shared with
    // "metal".
    EXPECT_EQ(map.GetLayerIDByName("the 65th"), 0);
    // Numbers are counted apart from names: one shared count would give 65 % 64 = 1 here.
    EXPECT_EQ(map.GetLayerIDByNumber(7), 0);
    EXPECT_EQ(map.GetLayerIDByNumber(3), 1);
    EXPECT_EQ(map.GetLayerIDByNumber(7), 0);
}

TEST(ImportWorkerSet, EveryPieceComesBackEvenWhenItsParseThrows)
{
    filestest::FilesEnvironment env;
    CGDSCache cache;
    CReadFlowControl flow;
    std::atomic<int> parsed{0};
    CImportWorkerSet workers("Test", cache, flow, [&](const ImportPiece& piece, std::vector<ImportResult>& results) {
        ++parsed;
        if (piece.firstSequence % 3 == 0)
            throw std::runtime_error("bad piece");
        // An int is not a std::exception, so this checks that a worker survives any thrown type.
        // Sequence 5 gets here, while 15 has already thrown above.
        if (piece.firstSequence % 5 == 0)
            throw 42;
        results.resize(piece.count);
        // The second result keeps no entity, yet it still counts towards the total awaited below.
        results[0].entity = std::make_unique<STRUCT_CELL>();
        return true;
    });
    ASSERT_TRUE(workers.Init());
    constexpr uint32_t kPieces = 200;
    for (uint32_t i = 0; i < kPieces; ++i) {
        ImportPiece piece;
        // Pieces cover consecutive pairs, 1-2, 3-4 and so on up to 399-400, so every first
        // sequence is odd and the first to throw is 3.
        piece.firstSequence = 2 * i + 1;
        piece.count = 2;
        piece.buffer = workers.GetBuffer();
        piece.buffer->Append("abcd", 4);
        workers.Queue(piece);
    }
    // Failed pieces must deliver their two sequences as well, or the count would never reach 400
    // and this wait would not end.
    cache.WaitEntityCount(2 * kPieces);
    EXPECT_EQ(cache.GetEntityCount(), 2 * kPieces);
    EXPECT_EQ(parsed.load(), static_cast<int>(kPieces));
    EXPECT_TRUE(cache.IsParseFailed());
    EXPECT_TRUE(env.LogHas("Test::TaskFunc Parse Failed! Sequence:3, bad piece"));
    EXPECT_TRUE(flow.IsReadable());
    workers.UnInit();
    cache.Clear();
}

TEST(ImportWorkerSet, StopReleasesIdleWorkersAndQueuedBuffers)
{
    CGDSCache cache;
    CReadFlowControl flow;
    // Even rounds stop workers that have started but have no work; odd rounds stop a set that was
    // never started but holds a queued piece.
    for (int round = 0; round < 20; ++round) {
        CImportWorkerSet workers("Test", cache, flow, [](const ImportPiece&, std::vector<ImportResult>&) { return true; });
        if (round % 2) {
            // Queued but never started: UnInit still takes the buffers back.
            ImportPiece piece;
            piece.count = 1;
            piece.firstSequence = 1;
            piece.buffer = workers.GetBuffer();
            workers.Queue(piece);
        } else {
            ASSERT_TRUE(workers.Init());
        }
        // A worker left waiting for a piece would show up as a hang here.
        workers.UnInit();
        EXPECT_FALSE(workers.IsStarted());
    }
}
