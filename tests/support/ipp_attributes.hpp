#pragma once

// Reading IPP attributes back in tests: as "name tag value" lines, the label options every job
// must carry, and a job's attributes as the print server keeps them.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "support/private_cupsd.hpp"

namespace pellion::testing {

// The attributes of one group as "name value-tag value" lines, in wire order.
inline std::vector<std::string> attributes(ipp_t* ipp, ipp_tag_t group) {
    std::vector<std::string> out;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
        if (ippGetGroupTag(a) != group || !ippGetName(a)) continue;
        char value[512];
        ippAttributeString(a, value, sizeof value);
        out.push_back(std::string(ippGetName(a)) + " " + ippTagString(ippGetValueTag(a)) + " " +
                      value);
    }
    return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The driver options of every label job, sorted.
inline const std::vector<std::string> kLabelOptions = {
    "AutoCut boolean true",
    "AutoEject boolean true",
    "Collate boolean false",
    "CutLabel charset 0",
    "ExtraMargin charset 0mm",
    "HalfCut boolean true",
    "MediaType charset Labels",
    "MirrorPrint boolean false",
    "PageSize charset 23x23mm",
    "PrintQuality charset High",
    "RequireMatchingLabelSize boolean false",
    "Resolution charset 300x600dpi",
};

// Those of a job's attribute lines that are label options, sorted.
inline std::vector<std::string> label_options(ipp_t* job) {
    std::vector<std::string> options;
    for (const auto& line : attributes(job, IPP_TAG_JOB)) {
        const std::string name = line.substr(0, line.find(' '));
        if (std::any_of(kLabelOptions.begin(), kLabelOptions.end(),
                        [&](const std::string& o) { return o.starts_with(name + " "); }))
            options.push_back(line);
    }
    return sorted(std::move(options));
}

// Get-Job-Attributes by the test itself, on a connection of its own; as `user` when given (the
// server hides the owner's name from anyone but the owner).
inline std::shared_ptr<ipp_t> job_attributes(const PrivateCupsd& cupsd, int job_id,
                                             const char* user = nullptr) {
    http_t* http = httpConnect2("127.0.0.1", cupsd.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER,
                                1, 5000, nullptr);
    if (!http) return nullptr;
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri =
        "ipp://127.0.0.1:" + std::to_string(cupsd.port()) + "/printers/" + PrivateCupsd::kQueue;
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    if (user)
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
    const std::string resource = std::string("/printers/") + PrivateCupsd::kQueue;
    std::shared_ptr<ipp_t> resp(cupsDoRequest(http, req, resource.c_str()), ippDelete);
    httpClose(http);
    return resp;
}

}  // namespace pellion::testing
