// Every allocation the adapter asks of the host, failed in turn with the
// host's failure injection: each failure must end in a null connection or
// a documented result, never a crash, and leave no block behind.

#include "tests/unit/netadapter_support.h"

using namespace nettest;

namespace {

// Runs four network exchanges again and again, failing the first allocation, then the second, and
// so on until a run finishes without reaching the failing one. Each exchange opens a connection
// from a tag list and ends in Finish, which drains and closes it and reduces the result to an
// Outcome. The test then looks for leftover blocks and judges the Outcome, using the exchange's
// own body check on success. The allocation counter and the failure setting are shared with the
// host, so they are reset, armed, read and disarmed around each run.
constexpr uint64_t kMaxWalk = 400;

enum class Outcome { kDone, kNotOpened, kFailedWithText, kNoMemory };

struct Walk {
    const char *name;
    Outcome (*run)(std::string *body);
    bool (*check)(const std::string &body);
    // Whether success is acceptable even though an allocation failed on the way.
    bool may_recover;
};

Outcome Finish(Connection *c, int32_t result, std::string *body) {
    // Reads the body only if nothing failed before; an earlier error goes on to the classification
    // below.
    if (result == CONN_RESULT_END) result = ReceiveAll(c, body);
    // Closes on success and failure alike, since the leak checks follow each run.
    Adapter().close(c);
    if (result == CONN_RESULT_END) return Outcome::kDone;
    if (result == HOST_ERR_NO_MEMORY) return Outcome::kNoMemory;
    EXPECT_EQ(result, GenericErrorId());
    EXPECT_FALSE(ErrorMessage(result).empty());
    return Outcome::kFailedWithText;
}

Outcome Download(std::string *body) {
    Tags tags;
    tags.Url(HttpBase() + "/bytes/50000");
    Connection *c = Adapter().open("ignored", 0, tags.Items());
    if (!c) return Outcome::kNotOpened;
    return Finish(c, CONN_RESULT_END, body);
}

Outcome Upload(std::string *body) {
    static const std::string data(40000, 'u');
    // Handed over by address, so it has to outlive the connection; it lives until Upload returns.
    int64_t size = (int64_t)data.size();
    Tags tags;
    tags.Url(HttpBase() + "/upload").Add(ConnTagUpload, 1).Add(ConnTagUploadSize, &size);
    Connection *c = Adapter().open("ignored", 0, tags.Items());
    if (!c) return Outcome::kNotOpened;
    size_t offset = 0;
    int32_t result = 0;
    // The host hands the rest over again after a short count.
    for (int attempts = 0; result == 0 && offset < data.size() && attempts < 10; ++attempts) {
        int32_t sent = 0;
        result = Adapter().send(c, data.data() + offset, (int32_t)(data.size() - offset), &sent);
        offset += (size_t)sent;
        // With bytes left, the error is dropped and the loop offers the rest again. Once all 40000
        // are taken it stands and decides the outcome.
        if (result == HOST_ERR_NO_MEMORY && offset < data.size()) result = 0;
    }
    // Turns a finished upload into the value that makes Finish read the server's answer.
    if (result == 0) result = CONN_RESULT_END;
    return Finish(c, result, body);
}

Outcome Post(std::string *body) {
    int64_t size = 4;
    ConnMimePart part = {nullptr, "part", "text/plain", nullptr, "mime", 0, 4};
    Tags post;
    post.Url(HttpBase() + "/echo")
        .Add(ConnTagPostData, "data")
        .Add(ConnTagPostDataSize, &size)
        .Add(ConnTagPostContentType, "text/x-quib");
    Connection *c = Adapter().open("ignored", 0, post.Items());
    if (!c) return Outcome::kNotOpened;
    // Both requests belong to one run, so the failing allocation moves from the first into the
    // second as n grows.
    Outcome outcome = Finish(c, CONN_RESULT_END, body);
    if (outcome != Outcome::kDone) return outcome;
    body->clear();
    Tags mime;
    mime.Url(HttpBase() + "/echo").Add(ConnTagMimeParts, &part);
    c = Adapter().open("ignored", 0, mime.Items());
    if (!c) return Outcome::kNotOpened;
    return Finish(c, CONN_RESULT_END, body);
}

bool IsDownloadBody(const std::string &body) { return body.size() == 50000 && IsPattern(body); }

bool IsEchoWithHeaders(const std::string &body) {
    // The space in the requested "x=a b" must reach the server as %20.
    return JsonField(body, "x-quib-a") == "1" && JsonField(body, "query") == "x=a%20b";
}

bool IsUploadAnswer(const std::string &body) { return JsonField(body, "body_len") == "40000"; }

bool IsMimeEcho(const std::string &body) {
    // Matches the blank line after the part headers, the content and the line break that follows
    // it.
    return JsonField(body, "body").find("\r\n\r\nmime\r\n") != std::string::npos;
}

Outcome Headers(std::string *body) {
    Tags tags;
    tags.Url(HttpBase() + "/echo?x=a b").Add(ConnTagHeaders, "X-Quib-A: 1\r\n");
    Connection *c = Adapter().open("ignored", 0, tags.Items());
    if (!c) return Outcome::kNotOpened;
    return Finish(c, CONN_RESULT_END, body);
}

const Walk kWalks[] = {
    {"download", Download, IsDownloadBody, false},
    {"headers", Headers, IsEchoWithHeaders, false},
    // The host hands bytes over again after a short count: the upload may
    // recover from a failed chunk.
    {"upload", Upload, IsUploadAnswer, true},
    {"post", Post, IsMimeEcho, false},
};

TEST(NetAdapterAlloc, EveryFailingAllocationIsHandled) {
    std::string warm_up;
    ASSERT_EQ(Download(&warm_up), Outcome::kDone);  // the CA bundle is written once
    for (const Walk &walk : kWalks) {
        SCOPED_TRACE(walk.name);
        size_t failures = 0;
        bool completed = false;
        for (uint64_t n = 1; n <= kMaxWalk && !completed; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            std::string body;
            // Reset before arming, so that n counts from the start of this run.
            vorlaine::ResetAllocCounter();
            vorlaine::SetFailingAlloc(n);
            Outcome outcome = walk.run(&body);
            uint64_t calls = vorlaine::AllocCallCount();
            // Disarmed before the checks, so they and the next run's setup cannot hit the failure.
            vorlaine::SetFailingAlloc(0);
            EXPECT_EQ(vorlaine::LiveBlocks("packetinfo"), 0u);
            EXPECT_EQ(vorlaine::LiveBlocks("location"), 0u);
            EXPECT_EQ(vorlaine::LiveBlocks("cp"), 0u);
            // A run that makes 12 allocations gets here at n = 13, which ends the walk.
            if (calls < n) {
                // The failure was never reached: the run must have succeeded.
                completed = true;
                EXPECT_EQ(outcome, Outcome::kDone);
                EXPECT_TRUE(walk.check(body)) << body.substr(0, 200);
                continue;
            }
            ++failures;
            // The failure was hit and the run still succeeded: allowed only for the upload, and
            // only with a complete body.
            if (outcome == Outcome::kDone) {
                EXPECT_TRUE(walk.may_recover) << "a failed allocation went unnoticed";
                EXPECT_TRUE(walk.check(body)) << "a recovered run lost data";
            }
        }
        EXPECT_TRUE(completed) << "more than " << kMaxWalk << " allocations";
        // Without this, an exchange that never allocated through the host would pass at n = 1.
        EXPECT_GT(failures, 0u) << "the run made no allocation at all";
    }
}

}  // namespace
