// Whether an offered release may be installed: each refusal, with its sentence, from one good
// signed manifest changed in one way.

#include "offer.h"
#include "test_signer.h"
#include "update_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace rolvane::updater {
namespace {

using nlohmann::ordered_json;

// Builds a good manifest, signs it with a throwaway key, and has judgeOffer decide on it at a
// fixed time, so that the results do not depend on the clock. Each row of the table may change the
// manifest before signing, and the manifest, signature or context afterwards; the loop then looks
// for the row's sentence in the error. The later tests check the members that judgeOffer reads
// out, the address of the signature and the time format.
constexpr std::int64_t now = 1800000000; // 2027-01-15T08:00:00Z

// Acceptable as it stands: build 10 is one above the installed build 9 that the tests set, and it
// expires 16 days and 16 hours after now. The ordered type keeps "build" first, which the table
// relies on.
ordered_json goodManifest()
{
    return {{"build", 10},
            {"url", "https://updates.example.org/rolvane-10-win64.tar.gz"},
            {"size", 1234},
            {"sha256", std::string(64, 'a')},
            {"expires", "2027-02-01T00:00:00Z"},
            {"notes", "Faster role list."}};
}

// All that one judgement takes. A row's changeOffer may alter any part of it, after the signature
// has been made.
struct Offer {
    std::string manifest;
    std::string signature;
    OfferContext context;
};

// A null changeManifest stands for a manifest that is not JSON at all, which is why rows without a
// change name none instead. The refusal may be just a part of the expected sentence.
struct Case {
    const char *name;
    std::function<void(ordered_json &)> changeManifest;                 // before signing
    std::function<void(Offer &, const test::TestSigner &)> changeOffer; // after signing
    const char *refusal;                                                // nullptr: accepted
};

void none(ordered_json &) {}
void keep(Offer &, const test::TestSigner &) {}

// A change made before signing is covered by the signature, so such a row gets past the signature
// check and meets the rule it is about. Changes made after signing test the signature itself, or
// the computer's state and policy. In "manifest changed after signing" the first "10" in the text
// is the build number, as "build" comes first, so the text becomes a well-formed manifest for
// build 99 with a signature made for build 10.
const Case cases[] = {
    {"good", none, keep, nullptr},
    {"good, legacy signature", none,
     [](Offer &o, const test::TestSigner &s) { o.signature = s.sign(o.manifest, false); }, nullptr},
    {"unknown members ignored", [](ordered_json &m) { m["channel"] = "beta"; }, keep, nullptr},
    {"no notes", [](ordered_json &m) { m.erase("notes"); }, keep, nullptr},

    {"signature missing", none, [](Offer &o, const test::TestSigner &) { o.signature.clear(); },
     "The update's signature is missing."},
    {"signature malformed", none,
     [](Offer &o, const test::TestSigner &) { o.signature = "<html>Not Found</html>"; },
     "The update's signature is malformed."},
    {"signed with another key", none,
     [](Offer &o, const test::TestSigner &) { o.signature = test::TestSigner().sign(o.manifest); },
     "The update is signed with a key this updater does not trust."},
    {"manifest changed after signing", none,
     [](Offer &o, const test::TestSigner &) { o.manifest.replace(o.manifest.find("10"), 2, "99"); },
     "The update's manifest does not match its signature."},
    {"trusted comment changed", none,
     [](Offer &o, const test::TestSigner &) {
         // Ten characters replace ten and just the colon differs, so the file keeps its four lines
         // and still parses. The signature of the manifest stays valid; the global signature,
         // which covers the trusted comment, no longer matches.
         o.signature.replace(o.signature.find("timestamp:"), 10, "timestamp_");
     },
     "The update's trusted comment does not match its signature."},

    {"not JSON", nullptr, keep, "The update's manifest is malformed: it is not JSON."},
    {"build as text", [](ordered_json &m) { m["build"] = "10"; }, keep,
     "\"build\" is not a positive whole number"},
    {"build with a fraction", [](ordered_json &m) { m["build"] = 10.5; }, keep,
     "\"build\" is not a positive whole number"},
    {"url missing", [](ordered_json &m) { m.erase("url"); }, keep, "\"url\" is missing"},
    {"size zero", [](ordered_json &m) { m["size"] = 0; }, keep, "\"size\" is not a positive whole number"},
    {"size negative", [](ordered_json &m) { m["size"] = -5; }, keep,
     "\"size\" is not a positive whole number"},
    {"sha256 upper case", [](ordered_json &m) { m["sha256"] = std::string(64, 'A'); }, keep,
     "\"sha256\" is not 64"},
    {"sha256 short", [](ordered_json &m) { m["sha256"] = std::string(63, 'a'); }, keep,
     "\"sha256\" is not 64"},
    {"expires with an offset", [](ordered_json &m) { m["expires"] = "2027-02-01T00:00:00+01:00"; }, keep,
     "\"expires\" is not a UTC time"},
    {"notes not text", [](ordered_json &m) { m["notes"] = ordered_json::array(); }, keep,
     "\"notes\" is not text"},

    {"expired", [](ordered_json &m) { m["expires"] = "2027-01-01T00:00:00Z"; }, keep,
     "The update's manifest expired on 2027-01-01T00:00:00Z; the update server may be replaying an old one."},
    {"expires this second", [](ordered_json &m) { m["expires"] = "2027-01-15T08:00:00Z"; }, keep,
     "The update's manifest expired on 2027-01-15T08:00:00Z"},
    {"expires next second", [](ordered_json &m) { m["expires"] = "2027-01-15T08:00:01Z"; }, keep, nullptr},
    {"http url", [](ordered_json &m) { m["url"] = "http://updates.example.org/rolvane-10-win64.tar.gz"; },
     keep, "The update's download address is not an https address."},
    {"file url", [](ordered_json &m) { m["url"] = "file:///tmp/x.tar.gz"; }, keep,
     "The update's download address is not an https address."},
    {"same build as installed", [](ordered_json &m) { m["build"] = 9; }, keep,
     "The offered build 9 is not newer than the installed build 9."},
    {"older build than installed", [](ordered_json &m) { m["build"] = 3; }, keep,
     "The offered build 3 is not newer than the installed build 9."},
    {"older than accepted before", none,
     [](Offer &o, const test::TestSigner &) { o.context.state.highestAccepted = 11; },
     "The offered build 10 is not newer than build 11, which this computer has already accepted."},
    {"equal to accepted before", none,
     [](Offer &o, const test::TestSigner &) { o.context.state.highestAccepted = 10; },
     "is not newer than build 10, which this computer has already accepted."},
    {"failed here before", none,
     [](Offer &o, const test::TestSigner &) { o.context.state.failedBuilds = {10}; },
     "Build 10 did not start on this computer before; it is not installed again."},
    {"newer than a failed build", [](ordered_json &m) { m["build"] = 11; },
     [](Offer &o, const test::TestSigner &) { o.context.state.failedBuilds = {10}; }, nullptr},
    {"above the policy's pin", none,
     [](Offer &o, const test::TestSigner &) { o.context.policy.highestBuild = 9; },
     "The administrator's policy allows no build above 9."},
    {"at the policy's pin", none,
     [](Offer &o, const test::TestSigner &) { o.context.policy.highestBuild = 10; }, nullptr},
    {"updates disabled by policy", none,
     [](Offer &o, const test::TestSigner &) { o.context.policy.disabled = true; },
     "Updates are turned off by the administrator's policy."},
};

TEST(Offer, EachRefusalSaysWhy)
{
    // One key serves all rows. The row "signed with another key" makes a second signer of its own,
    // whose key is not the releaseKey set below.
    const test::TestSigner signer;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json json = goodManifest();
        Offer offer;
        if (c.changeManifest) {
            c.changeManifest(json);
            offer.manifest = json.dump(2) + "\n";
        } else {
            // This text is signed like the others, so the refusal has to come from reading it and
            // not from its signature.
            offer.manifest = "<html>Not Found</html>";
        }
        offer.signature = signer.sign(offer.manifest);
        offer.context.releaseKey = signer.publicKey();
        offer.context.installedBuild = 9;
        offer.context.now = now;
        // Must come last: it works on a complete, correctly signed offer, and the assignments
        // above would overwrite its changes to the context.
        c.changeOffer(offer, signer);

        const auto judged = judgeOffer(offer.context, offer.manifest, offer.signature);
        if (!c.refusal) {
            ASSERT_TRUE(judged) << judged.error();
            // Compared with the row's own manifest because not all accepted rows offer build 10:
            // "newer than a failed build" offers 11.
            EXPECT_EQ(judged->build, json["build"].get<std::int64_t>());
            continue;
        }
        ASSERT_FALSE(judged);
        // Searched for as a part, so a row can leave out the start or end of a sentence; a failure
        // prints the whole error.
        EXPECT_NE(judged.error().find(c.refusal), std::string::npos) << judged.error();
    }
}

TEST(Offer, ReadsEverySignedMember)
{
    const test::TestSigner signer;
    const std::string manifest = goodManifest().dump();
    // The empty braces are the state and the policy: nothing accepted or failed before, and no
    // limit set.
    OfferContext context{signer.publicKey(), 9, {}, {}, now};
    const auto offer = judgeOffer(context, manifest, signer.sign(manifest));
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->url, "https://updates.example.org/rolvane-10-win64.tar.gz");
    EXPECT_EQ(offer->size, 1234u);
    EXPECT_EQ(offer->sha256, std::string(64, 'a'));
    // This is now plus 1440000 seconds, the 16 days and 16 hours between the two dates.
    EXPECT_EQ(offer->expires, 1801440000); // 2027-02-01T00:00:00Z
    EXPECT_EQ(offer->notes, "Faster role list.");
}

TEST(Offer, TheSignatureLiesBesideTheManifest)
{
    // The ending belongs to the path, so it goes in before a "?" or "#"; put at the very end it
    // would become part of the query or fragment, and the server would be asked for the manifest
    // again.
    const struct {
        const char *manifest;
        const char *signature;
    } urls[] = {
        {"https://u.example.org/r/latest.json", "https://u.example.org/r/latest.json.minisig"},
        {"https://u.example.org/r/latest.json?channel=beta",
         "https://u.example.org/r/latest.json.minisig?channel=beta"},
        {"https://u.example.org/r/latest.json#top", "https://u.example.org/r/latest.json.minisig#top"},
    };
    for (const auto &c : urls)
        EXPECT_EQ(signatureUrl(c.manifest), c.signature);
}

TEST(UtcTime, OnlyTheOneFormAndRealDates)
{
    // 2147483648 is 2 to the power of 31, one more than a signed 32-bit number holds. February 29
    // exists in 2024 but not in 2027, nor in 2100, which divides by 100 but not by 400. Hour 24, a
    // missing Z, a space for the T and a month of one digit are refused as well.
    const struct {
        const char *text;
        std::int64_t seconds; // -1: refused
    } times[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T12:34:56Z", 1709210096},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"2027-02-29T00:00:00Z", -1},
        {"2100-02-29T00:00:00Z", -1},
        {"2027-13-01T00:00:00Z", -1},
        {"2027-01-01T24:00:00Z", -1},
        {"2027-01-01T00:00:00", -1},
        {"2027-01-01 00:00:00Z", -1},
        {"2027-1-01T00:00:00Z", -1},
        {"", -1},
    };
    for (const auto &c : times) {
        const auto parsed = parseUtcTime(c.text);
        // Zero is a valid result, the first row's, so a refusal is marked by a negative number.
        if (c.seconds < 0) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed.value(), c.seconds) << c.text;
        }
    }
}

} // namespace
} // namespace rolvane::updater
