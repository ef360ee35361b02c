#pragma once
// Whether a release offered by the server may be installed here: its manifest's signature against
// the built-in release key, then every signed member against the installed build, what this
// machine remembers and the administrator's policy. The first refusal wins, as a plain sentence.

#include "core/result.h"
#include "minisign.h"
#include "release_manifest.h"
#include "update/update_policy.h"
#include "update_state.h"

#include <cstdint>
#include <string_view>

namespace rolvane::updater {

struct OfferContext {
    PublicKey releaseKey;
    std::int64_t installedBuild = 0;
    UpdateState state;
    UpdatePolicy policy;
    std::int64_t now = 0; // seconds since the Unix epoch, UTC
};

// `signatureText` empty means the server had none.
Result<ReleaseManifest> judgeOffer(const OfferContext &context, std::string_view manifestText,
                                   std::string_view signatureText);

} // namespace rolvane::updater
