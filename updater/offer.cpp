/*
 * Decides whether an offered release may be installed, from the context and the two texts alone,
 * without changing either. Control runs through a chain of refusals and reaches the final return
 * only when none applies. The signature is checked over the raw manifest text before that text is
 * parsed, so no manifest field is used until the release key has vouched for it.
 */
#include "offer.h"

namespace rolvane::updater {

Result<ReleaseManifest> judgeOffer(const OfferContext &context, std::string_view manifestText,
                                   std::string_view signatureText)
{
    if (context.policy.disabled)
        return Failure{"Updates are turned off by the administrator's policy."};
    if (signatureText.empty())
        return Failure{"The update's signature is missing."};
    const auto signature = parseSignature(signatureText);
    if (!signature)
        return Failure{signature.error()};
    if (const auto verified = verify(context.releaseKey, signature.value(), manifestText); !verified)
        return Failure{verified.error()};

    auto manifest = parseReleaseManifest(manifestText);
    if (!manifest)
        return manifest;
    const ReleaseManifest &offer = manifest.value();
    const std::string build = std::to_string(offer.build);

    // A manifest is already expired in the second that equals its expiry.
    if (context.now >= offer.expires)
        return Failure{"The update's manifest expired on " + offer.expiresText +
                       "; the update server may be replaying an old one."};
    if (!offer.url.starts_with("https://"))
        return Failure{"The update's download address is not an https address."};
    if (offer.build <= context.installedBuild)
        return Failure{"The offered build " + build + " is not newer than the installed build " +
                       std::to_string(context.installedBuild) + "."};
    // Differs from the test above when the accepted build is ahead of the installed one: with 10
    // installed and 12 accepted, 11 is refused here.
    if (offer.build <= context.state.highestAccepted)
        return Failure{"The offered build " + build + " is not newer than build " +
                       std::to_string(context.state.highestAccepted) +
                       ", which this computer has already accepted."};
    if (context.state.failedBuilds.contains(offer.build))
        return Failure{"Build " + build +
                       " did not start on this computer before; it is not installed again."};
    // No pinned build means no limit; a pin of 12 still allows 12.
    if (context.policy.highestBuild && offer.build > *context.policy.highestBuild)
        return Failure{"The administrator's policy allows no build above " +
                       std::to_string(*context.policy.highestBuild) + "."};
    return manifest;
}

} // namespace rolvane::updater
