// A feed body on its way to the reader, without a database: decoding of wide forms, line-break and
// declaration repair, recognition of a feed served as a page, the recovering parser, and the element
// helpers over the whole tree.
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"
#include "platform/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using Worker = kelpo::TkelpoWorkerThreadPrAtomRssFeeds;

void visit(const platform::xml::Node &node, int depth) {
    for (platform::xml::Node child = node.firstChild(); child; child = child.nextSibling()) {
        Worker::GetNodeContent(child, 0);
        Worker::GetNodeContent(child, 1);
        if (child.isElement()) {
            Worker::IsSpacePreserved(child);
            child.resolvedBase();
            child.attributes();
            visit(child, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Worker::IsFeedContent(bytes);
    Worker::DecodeToUtf8(bytes);
    Worker::FixLineBreaks(bytes);
    Worker::RepairFeedXml(bytes);
    platform::xml::ParseOptions options;
    options.url = "http://127.0.0.1/feed.xml";
    const platform::xml::Document doc = platform::xml::Document::parse(bytes, options);
    if (doc.ok()) {
        Worker::ValidateBaseUrl(doc.root().resolvedBase());
        visit(doc.root(), 0);
    }
    return 0;
}
