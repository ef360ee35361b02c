// The server's per-request work without the network: decoding a request member, judging it,
// and compressing the reply.

#include "request_handler.h"
#include "role_catalog.h"
#include "wire/gzip_member.h"
#include "wire/member_decoder.h"

#include <benchmark/benchmark.h>

using namespace rolvane;
using namespace rolvane::server;

namespace {

// Shared body of the three request benchmarks. The catalog, the handler, the compressed request
// and the encoder are built once before the timed loop, so their setup stays out of the figures.
void decodeAndJudge(benchmark::State &state, const std::string &json)
{
    const RoleCatalog roles = RoleCatalog::demo();
    const RequestHandler handler(roles);
    const std::string member = encodeGzipMember(json);
    GzipMemberEncoder encoder;
    for (auto _ : state) {
        // A new decoder for each iteration, so building it is part of the measured time.
        MemberDecoder decoder;
        decoder.feed(member);
        auto step = decoder.next();
        Decision decision = handler.handle(step.content);
        // A decision that already carries a compressed member is taken as it is; compression is
        // timed only when replyMember is empty.
        std::string reply =
            decision.replyMember.empty() ? encoder.encode(decision.reply) : decision.replyMember;
        benchmark::DoNotOptimize(reply);
    }
}

void RoleList(benchmark::State &state)
{
    decodeAndJudge(state, R"({"NetCode":1})");
}
BENCHMARK(RoleList);

void Assignment(benchmark::State &state)
{
    decodeAndJudge(state, R"({"NetCode":3,"payload":{"76561198000000000@steam":"Admin"}})");
}
BENCHMARK(Assignment);

void BadRequest(benchmark::State &state)
{
    // Differs from Assignment only in the part after the @, so the gap between the two figures
    // comes from how that user ID is judged and answered.
    decodeAndJudge(state, R"({"NetCode":3,"payload":{"76561198000000000@twitch":"Admin"}})");
}
BENCHMARK(BadRequest);

// What the reusable encoder saves over setting a deflate stream up per reply.
void EncodeFresh(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeGzipMember(R"({"payload":{"76561198000000000@steam":"Admin"}})"));
}
BENCHMARK(EncodeFresh);

void EncodeReused(benchmark::State &state)
{
    GzipMemberEncoder encoder;
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder.encode(R"({"payload":{"76561198000000000@steam":"Admin"}})"));
}
BENCHMARK(EncodeReused);

} // namespace

BENCHMARK_MAIN();
