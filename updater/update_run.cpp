/*
 * Takes one run from its configuration to a staged archive: local checks first, then the signed
 * manifest, then the download. checkAndStage gathers the policy, release key, installed build and
 * saved state into one OfferContext, fetches the manifest and its signature, and hands them to
 * judgeOffer. Only a release that judgeOffer returns is announced to the reporter and passed to
 * stageRelease. A step that fails ends the run with its own sentence, so later steps can rely on
 * the earlier ones.
 */
#include "update_run.h"

#include "apply.h"
#include "files.h"
#include "offer.h"

#include <algorithm>
#include <charconv>

namespace rolvane::updater {

namespace {
// Ceilings passed to fetch, which fails on a longer body, so a server's answer cannot take up
// unbounded memory.
constexpr std::uint64_t manifestLimit = 64 * 1024;
constexpr std::uint64_t signatureLimit = 4 * 1024;
} // namespace

std::string signatureUrl(const std::string &manifestUrl)
{
    // For a missing character find gives npos, the largest size_t, so min picks whichever mark
    // comes first and is npos only when neither occurs. For "latest.json?c=1" pathEnd is 11 and
    // the result is "latest.json.minisig?c=1".
    const std::size_t pathEnd = std::min(manifestUrl.find('?'), manifestUrl.find('#'));
    if (pathEnd == std::string::npos)
        return manifestUrl + ".minisig";
    return manifestUrl.substr(0, pathEnd) + ".minisig" + manifestUrl.substr(pathEnd);
}

Result<std::int64_t> readInstalledBuild(const std::filesystem::path &installDir)
{
    const auto path = installDir / "build.txt";
    const Failure unknown{"The installed build cannot be read from " + displayPath(path) + "."};
    const auto content = readWholeFile(path);
    if (!content || !content.value())
        return unknown;
    std::string_view text = *content.value();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::int64_t build = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), build);
    // from_chars skips no leading space and stops at the first non-digit, so comparing `end`
    // refuses "12a", and a number too large for 64 bits sets `error`. "12\r\n" was cut to "12"
    // above and gives 12.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || build <= 0)
        return unknown;
    return build;
}

Result<StagedRelease> checkAndStage(const UpdateConfig &config, Transport &transport, Reporter &reporter)
{
    OfferContext context;
    // The administrator's word comes first: with updates off, not one request is made.
    if (config.readPolicy) {
        const auto policy = config.readPolicy();
        if (!policy)
            return Failure{policy.error()};
        context.policy = policy.value();
        if (context.policy.disabled)
            return Failure{"Updates are turned off by the administrator's policy."};
    }
    // With readPolicy set this holds an empty optional, so the policy file is not opened and the
    // block below cannot replace the policy already stored.
    const auto policyText = config.readPolicy
                                ? Result<std::optional<std::string>>(std::optional<std::string>())
                                : readWholeFile(config.policyFile);
    if (!policyText)
        return Failure{"The administrator's update policy cannot be read."};
    if (policyText.value()) {
        const auto policy = parsePolicy(*policyText.value());
        if (!policy)
            return Failure{policy.error()};
        context.policy = policy.value();
        if (context.policy.disabled)
            return Failure{"Updates are turned off by the administrator's policy."};
    }
    if (config.releaseKey.empty())
        return Failure{"This updater trusts no release key, so it installs no update."};
    const auto key = parsePublicKey(config.releaseKey);
    if (!key)
        return Failure{key.error()};
    context.releaseKey = key.value();
    const auto installed = readInstalledBuild(config.installDir);
    if (!installed)
        return Failure{installed.error()};
    context.installedBuild = installed.value();
    const auto state = loadUpdateState(config.stateDir);
    if (!state)
        return Failure{state.error()};
    context.state = state.value();
    context.now = config.now;

    reporter.status("Checking for a new build.");
    const auto manifest = transport.fetch(config.manifestUrl, manifestLimit);
    if (!manifest)
        return Failure{manifest.error()};
    if (!manifest->found)
        return Failure{"The update server has no manifest."};
    const auto signature = transport.fetch(signatureUrl(config.manifestUrl), signatureLimit);
    if (!signature)
        return Failure{signature.error()};
    // A signature that was not found does not end the run here; the decision is left to
    // judgeOffer.
    auto release = judgeOffer(context, manifest->bytes, signature->found ? signature->bytes : std::string());
    if (!release)
        return Failure{release.error()};

    reporter.offered(release->build, release->notes);
    reporter.status("Downloading build " + std::to_string(release->build) + ".");
    const auto archive = stageRelease(
        transport, release.value(), config.stagingDir,
        [&reporter](std::uint64_t received, std::uint64_t total) {
            return reporter.progress(received, total);
        },
        config.staging);
    if (!archive)
        return Failure{archive.error()};
    // The release is moved from only now, once stageRelease and the reporter are done with it.
    return StagedRelease{std::move(release).value(), archive.value()};
}

} // namespace rolvane::updater
