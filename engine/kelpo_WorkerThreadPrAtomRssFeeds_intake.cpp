// The feed worker's intake: what a feed job brought back, the document's encoding, repair and
// format, and the element helpers both processors use.
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include "platform/utf8.h"

#include <thread>

namespace kelpo {

using namespace worker_detail;

// ---------------------------------------------------------------------------------------------
// Intake

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessFeed(TkelpoTrdJobPropClass *result, void *userData,
                                                   TFeedProperty *storedFeed) {
    // A missing stored feed, or one with Id -1, means the feed is being added. This choice decides
    // how failures are answered further down: an added feed is reported with FeedId -1, a stored
    // one keeps its id and has the reason stored by StoreProcessingError.
    FeedOperation = (storedFeed && storedFeed->Id != -1) ? cUpdate : cInsert;
    UserData = userData;
    // State left by the previous job has to go before anything else runs: the closing steps below
    // read this flag and FRecoveryNote to decide whether an answer is still owed and which text is
    // stored.
    FFeedProcessedRaised = false;
    FRecoveryNote.clear();
    FLongEnclosureUrls = 0;
    FPendingHttpCode = 0;
    ItemCount = 0;
    if (result) {
        ErrorCategory = result->Failed ? ErrHttpGet : noErrors;
        ErrorMessage = result->ErrorMessage;
        HttpCode = result->ResultCode;
        ContentType = result->ContentType;
    }
    // Set once the body is taken for a web page. It matters when an exception leaves that branch:
    // the catch below has then called DoFeedProcessed itself, and the closing steps are skipped.
    bool pagePath = false;
    try {
        if (!result || !result->Stream) {
            if (FeedId > 0) {
                try {
                    // Without a stream there is nothing to parse, so just the next update is set;
                    // cFailureCode stands in when there is not even a result to give a code. A
                    // database failure here replaces the transfer's category and is reported by
                    // the closing steps.
                    ScheduleNextUpdate(FeedId, true, result ? result->ResultCode : cFailureCode);
                } catch (const std::exception &e) {
                    RollbackQuietly();
                    ErrorCategory = ErrDatabaseOp;
                    ErrorMessage = e.what();
                }
            } else {
                // A feed being added is never left without an answer.
                if (ErrorCategory == noErrors)
                    ErrorCategory = ErrHttpGet;
                // The transport's own message wins over the general status text. With no result at
                // all the message stays empty.
                if (ErrorMessage.empty() && result)
                    ErrorMessage = HttpStatusText(result->ResultCode);
                FeedId = -1;
                DoFeedProcessed();
            }
        } else if (result->Failed && result->ResultCode == 200) {
            // A transfer that failed brought part of the document at most: nothing of it is taken in,
            // and the feed comes back after the retry minutes as after any failed fetch.
            NewArticleIds.clear();
            // An empty id list together with a count of -1 marks a failed run; the other failure
            // paths of this method set the same pair.
            NewArticleCount = -1;
            if (FeedOperation == cInsert) {
                FeedId = -1;
            } else {
                // The code is just noted here and handed on by WritePendingHttpCode near the end.
                // Nothing is noted when the stored feed already has 200.
                if (!(storedFeed && storedFeed->LastHTTPCode == 200))
                    FPendingHttpCode = 200;
                // The server answered 200, but the transfer failed, so the schedule is given
                // cFailureCode instead of the answer's code.
                ScheduleNextUpdate(FeedId, true, cFailureCode);
            }
            DoFeedProcessed();
        } else if (FeedOperation == cInsert) {
            if (result->ResultCode == 200) {
                // The address the result names replaces the requested one before anything uses it:
                // the suffix test, link discovery, the parser's base address and the error texts
                // below all work with JobUrl.
                if (!result->Url.empty())
                    JobUrl = result->Url;
                const std::string upperUrl = UpperCase(JobUrl);
                const std::string body = result->Stream->ReadAllBytes();
                // A body is treated as a web page if the content type says HTML, the address holds
                // neither .XML nor .ATOM, and no feed root is found in the text. A feed served as
                // text/html therefore still reaches the parser. The content scan stands last, so
                // it runs just when the cheaper tests have passed.
                if (contains(LowerCase(result->ContentType), "text/html") && !contains(upperUrl, ".XML") &&
                    !contains(upperUrl, ".ATOM") && !IsFeedContent(body)) {
                    pagePath = true;
                    FoundUrls.clear();
                    FoundTitles.clear();
                    DiscoverFeedLinks(JobUrl, body, FoundUrls, FoundTitles);
                    if (FoundUrls.empty())
                        RaiseMsg(msg65193, JobUrl);
                    // The lists must still be filled during this call; they are emptied right
                    // after it so that no addresses stay behind for the next job.
                    DoFeedAutoDiscovery();
                    FoundUrls.clear();
                    FoundTitles.clear();
                    return;
                }
                ParseFeedDocument(result, nullptr);
            } else if (result->ResultCode > 304) {
                // Codes above 304 leave through the catch below, which sets ErrUnknown and answers
                // with FeedId -1.
                throw Exception("");
            } else {
                // 201 to 304 while adding: nothing to store, but the caller gets its answer; a failed
                // transfer keeps the transport's reason (time-out, refused, endless redirect).
                ErrorCategory = ErrHttpGet;
                if (!result->Failed || ErrorMessage.empty())
                    ErrorMessage = HttpStatusText(result->ResultCode);
            }
        } else {
            // A stored feed goes in with whatever code came back; ParseFeedDocument deals with
            // 304, 302 and the error codes before it touches the stream.
            ParseFeedDocument(result, storedFeed);
        }
    } catch (const std::exception &e) {
        ErrorCategory = ErrUnknown;
        ErrorMessage = JoinErrorText(ErrorMessage, ";", e.what());
        NewArticleIds.clear();
        NewArticleCount = -1;
        // An exception from the completion call is swallowed here so that the closing steps after
        // the catch still run.
        try {
            if (FeedOperation == cInsert)
                FeedId = -1;
            DoFeedProcessed();
        } catch (...) {
        }
    }
    // A stored feed whose document could not be read or stored was left without a word: its event
    // goes out with the reason, and the feed's row keeps the reason.
    if (!pagePath && FeedOperation == cUpdate && FeedId > 0) {
        // The flag keeps a feed that has already been answered from getting a second event. This
        // catches the failures ParseFeedDocument records and returns from, such as ErrXMLparse.
        if (ErrorCategory != noErrors && !FFeedProcessedRaised) {
            NewArticleIds.clear();
            NewArticleCount = -1;
            try {
                DoFeedProcessed();
            } catch (...) {
            }
        }
        // Without an error the text handed over is FRecoveryNote, which is empty for a document
        // read whole and names the first parser error for one read in part.
        if (FFeedProcessedRaised || ErrorCategory != noErrors)
            StoreProcessingError(FeedId, ErrorCategory == noErrors ? FRecoveryNote : ErrorMessage);
    } else if (!pagePath && FeedOperation == cInsert && FeedId > 0 && ErrorCategory == noErrors &&
               !FRecoveryNote.empty()) {
        // A feed added from a document read in part keeps the note as an updated one does.
        StoreProcessingError(FeedId, FRecoveryNote);
    }
    WritePendingHttpCode();
    // An added feed that failed at any stage still raises its completion, with feed id -1, so the
    // caller is never left waiting nor takes the failure for a success.
    if (!pagePath && FeedOperation == cInsert && !FFeedProcessedRaised) {
        // Ending without an event and without an error is still a failure for an added feed, so it
        // gets a category before it is reported. Recorded parse errors also get their answer here
        // and keep their own category.
        if (ErrorCategory == noErrors)
            ErrorCategory = ErrUnknown;
        FeedId = -1;
        NewArticleIds.clear();
        NewArticleCount = -1;
        DoFeedProcessed();
    }
    if (!pagePath)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// WhitespaceMode has three states: 0 is not read yet, 1 collapses runs of white space, -1 just
// trims. The setting is read once per worker. If reading it throws, the mode goes back to 0 and
// the next document tries again, whereas a missing configuration settles it at -1.
void TkelpoWorkerThreadPrAtomRssFeeds::ReadWhitespaceMode() {
    if (WhitespaceMode != 0)
        return;
    TConfiguration *config = Environment().Configuration;
    if (!config) {
        WhitespaceMode = -1;
        return;
    }
    try {
        WhitespaceMode = config->ReadString("usexmlwhitespacehandling", "0") == "1" ? 1 : -1;
    } catch (...) {
        WhitespaceMode = 0;
    }
}

// Settles the answer's code first, then decodes, repairs and parses the bytes, compares the
// fingerprint, and picks the processor by the root element's name. Failures leave in two ways:
// recorded in ErrorCategory with a plain return, or thrown to the catch in ProcessFeed. Either way
// ProcessFeed sees to the answer.
void TkelpoWorkerThreadPrAtomRssFeeds::ParseFeedDocument(TkelpoTrdJobPropClass *result,
                                                         TFeedProperty *storedFeed) {
    ReadWhitespaceMode();
    DocumentBase.clear();
    const bool adding = FeedId < 1;
    const int32_t code = result->ResultCode;
    if (adding && code != 200)
        return;
    if (!adding && code != 200) {
        // One write for both: the next update time and the answer's code.
        ScheduleNextUpdate(FeedId, true, code, true);
        if (code == 304) {
            // An unchanged document counts as a good answer, so a failure flag the transfer may
            // have left is taken back before the call. A 302 raises no event here; ProcessFeed
            // raises one if the transfer had been marked as failed.
            result->Failed = false;
            ErrorCategory = noErrors;
            DoNoNeedForUpdate();
        } else if (code != 302) {
            DoFeedProcessed();
        }
        return;
    }
    if (!adding && !(storedFeed && storedFeed->LastHTTPCode == 200))
        FPendingHttpCode = 200;

    TDocument doc;
    doc.result = result;
    doc.stored = storedFeed;
    doc.storedFeed = !adding;
    doc.feedId = adding ? -1 : FeedId;
    try {
        std::string bytes = result->Stream->ReadAllBytes();
        // Decoding has to come before the repair, which searches for plain single-byte text such
        // as "<?xml " and would not find it between the zero bytes of UTF-16.
        const bool decoded = DecodeToUtf8(bytes);
        // The repair stands on the left of the || on purpose: in the other order a decoded
        // document would skip it. The stream is replaced just when the bytes really changed.
        if (RepairFeedXml(bytes) || decoded)
            result->ReplaceStream(std::make_unique<TMemoryStream>(bytes));
        platform::xml::ParseOptions options;
        options.url = JobUrl;
        doc.xml = platform::xml::Document::parse(bytes, options);
        if (!doc.xml.ok()) {
            // Lone carriage returns are replaced just for a second attempt, so a document that
            // parses at once keeps its bytes and with them its fingerprint.
            FixLineBreaks(bytes);
            doc.xml = platform::xml::Document::parse(bytes, options);
            if (!doc.xml.ok()) {
                std::string reason = doc.xml.errorText(1);
                throw Exception(reason.empty() ? kelpoMsgText(msg65194) : reason);
            }
        }
        // Recovery keeps what was read, but a cut-short document must not pass for a whole one.
        if (!doc.xml.wellFormed()) {
            const std::string first = doc.xml.errorText(1);
            FRecoveryNote = "The document was read in part" + (first.empty() ? std::string() : ": " + first);
        }
        // The fingerprint covers the bytes as parsed, after decoding and repair. A change to those
        // steps changes the value for the documents they touch, which then no longer match the
        // stored FeedMD5 and are processed again.
        doc.fingerprint = StreamMD5Hex(bytes);
        if (storedFeed && doc.fingerprint == storedFeed->FeedMD5) {
            // The same fingerprint as last time means no item can have changed, so the items are
            // not walked at all; the feed just gets its next update time.
            ScheduleNextUpdate(FeedId, true, code);
            result->Failed = false;
            ErrorCategory = noErrors;
            DoNoNeedForUpdate();
            return;
        }
    } catch (const EAbort &) {
        // A stop request is not a parse error. This handler must stand before the general one, or
        // the stop could be recorded as ErrXMLparse.
        throw;
    } catch (const std::exception &e) {
        if (!adding) {
            try {
                // A stored feed gets its next update time even when its document cannot be read.
                // If that write fails too, it is rolled back and the parse error remains the one
                // reported.
                ScheduleNextUpdate(FeedId, true, code);
            } catch (...) {
                RollbackQuietly();
            }
        }
        ErrorMessage = JoinErrorText(e.what(), " : ", ErrorMessage);
        ErrorCategory = ErrXMLparse;
        return;
    }

    doc.root = doc.xml.root();
    // This lies outside the try above, so it reaches ProcessFeed's catch and is reported as
    // ErrUnknown, not as ErrXMLparse.
    if (!doc.root)
        throw Exception(std::string(kelpoMsgText(msg65194)) + " " + JobUrl);
    doc.rootBase = doc.root.resolvedBase();
    if (doc.rootBase.empty())
        doc.rootBase = JobUrl;
    const std::string name = doc.root.upperName();
    // DocumentBase takes the root's own xml:base if ValidateBaseUrl accepts it and is otherwise
    // empty. Unlike rootBase, it does not fall back to JobUrl.
    auto setBase = [&] {
        const std::string base = doc.root.attribute("xml:base");
        DocumentBase = base.empty() ? base : ValidateBaseUrl(base);
    };
    // Records the failure without throwing. An added feed needs no schedule; its completion is
    // raised by ProcessFeed because no event has gone out yet.
    auto namespaceFailure = [&](const std::string &message) {
        ErrorCategory = ErrXMLparse;
        ErrorMessage = message;
        if (!adding) {
            try {
                ScheduleNextUpdate(FeedId, true, cFailureCode);
            } catch (...) {
                RollbackQuietly();
            }
        }
    };
    if (name != "FEED" && contains(name, "RDF")) {
        if (!doc.root.hasAttributes())
            return namespaceFailure(FormatMsg(msg65188));
        // The namespace is looked up under the prefix rdf alone, so a root that binds it to
        // another prefix is refused.
        const std::string ns = doc.root.attribute("xmlns:rdf");
        if (!contains(ns, cRdfSyntaxNs))
            return namespaceFailure(FormatMsg(msg65187, ns));
        setBase();
        ParseRssChannel(doc, true);
    } else if (name != "FEED" && name == "RSS") {
        (void)doc.root.attribute("version");
        setBase();
        ParseRssChannel(doc, false);
    } else if (name != "FEED") {
        if (!adding)
            ScheduleNextUpdate(FeedId, true, cFailureCode);
        RaiseMsg(msg65192, JobUrl, ContentType);
    } else {
        const std::string ns = doc.root.attribute("xmlns");
        // The namespaces are tested by substring, so a trailing "#" or similar does not matter.
        // The result tells ParseAtomFeed which of the two Atom versions it has.
        const bool atom10 = contains(ns, cAtom10Ns);
        if (!atom10 && !contains(ns, cAtom03Ns))
            return namespaceFailure(FormatMsg(msg65187, ns));
        setBase();
        ParseAtomFeed(doc, atom10);
    }
}

namespace {

enum class WideForm { None, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

// The form of the first bytes and the length of the mark in front of them.
WideForm detectWideForm(std::string_view b, size_t &markLength) {
    // Past the end this gives 0x100, a value no byte can have. Short input thus fails each
    // comparison with a byte, and the "< 0x100" tests below tell a real byte from a missing one.
    auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    markLength = 0;
    // The four-byte marks must be tested before the two-byte ones: FF FE 00 00 also begins with FF
    // FE and would otherwise pass for UTF-16LE.
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) {
        markLength = 4;
        return WideForm::Utf32BE;
    }
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00) {
        markLength = 4;
        return WideForm::Utf32LE;
    }
    if (at(0) == 0xFE && at(1) == 0xFF) {
        markLength = 2;
        return WideForm::Utf16BE;
    }
    if (at(0) == 0xFF && at(1) == 0xFE) {
        markLength = 2;
        return WideForm::Utf16LE;
    }
    // Without a mark, "<" (and what follows it) in the widths and orders XML allows.
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0x00 && at(3) == 0x3C)
        return WideForm::Utf32BE;
    if (at(0) == 0x3C && at(1) == 0x00 && at(2) == 0x00 && at(3) == 0x00)
        return WideForm::Utf32LE;
    // UTF-16 needs a second character that is not zero, as in 00 3C 00 3F for "<?". That is what
    // separates it from the UTF-32 patterns above.
    if (at(0) == 0x00 && at(1) == 0x3C && at(2) == 0x00 && at(3) != 0x00 && at(3) < 0x100)
        return WideForm::Utf16BE;
    if (at(0) == 0x3C && at(1) == 0x00 && at(2) != 0x00 && at(2) < 0x100 && at(3) == 0x00)
        return WideForm::Utf16LE;
    return WideForm::None;
}

std::string wideToUtf8(std::string_view b, WideForm form) {
    const bool wide32 = form == WideForm::Utf32LE || form == WideForm::Utf32BE;
    const bool little = form == WideForm::Utf16LE || form == WideForm::Utf32LE;
    const size_t unit = wide32 ? 4 : 2;
    auto read = [&](size_t i) {
        uint32_t v = 0;
        for (size_t k = 0; k < unit; ++k) {
            // Reads the bytes from the most significant down in either order. For little-endian 3D
            // D8 index 1 comes first, giving 0xD83D.
            const uint32_t byte = static_cast<unsigned char>(b[i + (little ? unit - 1 - k : k)]);
            v = (v << 8) | byte;
        }
        return v;
    };
    std::string out;
    out.reserve(b.size());
    // An incomplete unit at the end of the input is dropped, so read stays inside the buffer.
    for (size_t i = 0; i + unit <= b.size(); i += unit) {
        uint32_t cp = read(i);
        if (!wide32 && cp >= 0xD800 && cp <= 0xDBFF && i + 2 * unit <= b.size()) {
            const uint32_t low = read(i + unit);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, and the extra step skips the low half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += unit;
            }
        }
        platform::utf8::Append(out, static_cast<char32_t>(cp)); // a lone surrogate becomes U+FFFD
    }
    return out;
}

// The declaration's encoding, when it names one, becomes UTF-8.
void declareUtf8(std::string &bytes) {
    // The text is UTF-8 by now, so a declaration still naming UTF-16 would mislead the parser.
    // Text without a declaration at its very start, or without an encoding in it, stays as it is.
    if (bytes.rfind("<?xml", 0) != 0)
        return;
    const size_t end = bytes.find("?>");
    if (end == std::string::npos)
        return;
    const size_t name = bytes.find("encoding", 5);
    // The limit at "?>" keeps the word "encoding" somewhere in the document's content from being
    // taken for the declaration's.
    if (name == std::string::npos || name > end)
        return;
    const size_t open = bytes.find_first_of("\"'", name);
    if (open == std::string::npos || open > end)
        return;
    // The closing quote must be the same character as the opening one, since XML allows both
    // kinds.
    const size_t close = bytes.find(bytes[open], open + 1);
    if (close == std::string::npos || close > end)
        return;
    bytes.replace(open + 1, close - open - 1, "UTF-8");
}

} // namespace

// Returns whether the bytes were changed, so the caller knows to replace the stream. Only a UTF-8
// mark and the 16 and 32 bit forms are handled; single-byte encodings are left to the parser and
// the declaration.
bool TkelpoWorkerThreadPrAtomRssFeeds::DecodeToUtf8(std::string &bytes) {
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
        return true;
    }
    size_t mark = 0;
    const WideForm form = detectWideForm(bytes, mark);
    if (form == WideForm::None)
        return false;
    std::string out = wideToUtf8(std::string_view(bytes).substr(mark), form);
    declareUtf8(out);
    bytes.swap(out);
    return true;
}

// Returns whether anything was changed. The declaration is looked for in the first 512 bytes; the
// other repairs go through the whole document.
bool TkelpoWorkerThreadPrAtomRssFeeds::RepairFeedXml(std::string &bytes) {
    if (bytes.empty())
        return false;
    bool changed = false;
    const std::string head = bytes.substr(0, std::min<size_t>(512, bytes.size()));
    if (!contains(head, "<?xml ")) {
        bytes.insert(0, "<?xml version=\"1.0\" ?>");
        // Byte 0x80 is a control character in ISO-8859-1 but the euro sign in Windows-1252, which
        // is often sent under that name. It becomes the reference to U+20AC, decimal 8364, which
        // is plain ASCII and so holds under any declared encoding.
        changed = true;
    } else if (contains(UpperCase(head), "\"ISO-8859-1\"") && bytes.find('\x80') != std::string::npos) {
        std::string out;
        out.reserve(bytes.size() + 64);
        for (char c : bytes) {
            if (c == '\x80')
                out += "&#8364;";
            else
                out += c;
        }
        bytes.swap(out);
        changed = true;
    }
    // XML knows only the lower-case x of a hexadecimal reference; the parser would drop "&#".
    for (size_t p = bytes.find("&#X"); p != std::string::npos; p = bytes.find("&#X", p + 3)) {
        bytes[p + 2] = 'x';
        changed = true;
    }
    return changed;
}

// Turns a carriage return into a line feed unless a line feed follows it, so "a\rb\r\n" becomes
// "a\nb\r\n". The length does not change, and a return at the very end counts as a lone one.
void TkelpoWorkerThreadPrAtomRssFeeds::FixLineBreaks(std::string &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))
            bytes[i] = '\n';
}

// Looks for a feed's root tag in the first 4096 characters, in any letter case. The blank, ">" or
// ":" closing each marker keeps longer element names from matching.
bool TkelpoWorkerThreadPrAtomRssFeeds::IsFeedContent(const std::string &text) {
    std::string t = LowerCase(Trim(text).substr(0, 4096));
    for (const char *marker : {"<rss ", "<rss>", "<feed ", "<feed>", "<rdf:"}) {
        size_t pos = t.find(marker);
        while (pos != std::string::npos) {
            const std::string_view before(t.data(), pos);
            const size_t open = before.rfind("<!--");
            const size_t close = before.rfind("-->");
            // A hit counts if the last comment opened before it is closed again. In "<!-- <rss>
            // --> <rss>" the first hit has an opening and no close, the second has its close at 11
            // after the opening at 0.
            if (open == std::string_view::npos || (close != std::string_view::npos && close >= open))
                return true;
            // Overwriting the "<" lets the search go on from the same position without finding
            // this hit again.
            t[pos] = '#';
            pos = t.find(marker, pos);
        }
    }
    return false;
}

std::string TkelpoWorkerThreadPrAtomRssFeeds::ValidateBaseUrl(const std::string &address) {
    std::string site, folder;
    SplitUrlBase(address, site, folder);
    const size_t scheme = site.find("://");
    // Gives back the folder part, not the address passed in, and an empty string unless the base
    // is absolute with both a scheme and something other than blanks after "://".
    if (folder.size() >= 2 && contains(folder, "://") && scheme != std::string::npos && scheme > 0 &&
        !Trim(site.substr(scheme + 3)).empty())
        return folder;
    return std::string();
}

// ---------------------------------------------------------------------------------------------
// Element helpers

std::string TkelpoWorkerThreadPrAtomRssFeeds::GetNodeContent(const Node &node, int mode) {
    if (!node)
        return std::string();
    return mode == 0 ? node.value() : node.text();
}

// Rebuilds the markup between the element's tags by walking its children recursively; the
// element's own tag is not part of it. The raw setting of the outermost call holds for all levels,
// and an xml:space further down is not looked at.
std::string TkelpoWorkerThreadPrAtomRssFeeds::GetInnerMarkup(const Node &element, bool raw) {
    std::string out;
    for (Node child = element.firstChild(); child; child = child.nextSibling()) {
        switch (child.kind()) {
        case NodeKind::Element: {
            const std::string name = child.name();
            out += '<';
            out += name;
            for (const auto &a : child.attributes()) {
                out += ' ';
                out += a.name;
                out += "=\"";
                out += a.value;
                out += '"';
            }
            out += '>';
            out += GetInnerMarkup(child, raw);
            out += "</";
            // A closing tag is written even for an element without content, so <br/> comes out as
            // <br></br>.
            out += name;
            out += '>';
            std::this_thread::yield();
            // Checked after each child element, so a stop request ends the walk through a large
            // article early.
            if (GetStopRequested())
                throw EAbort();
            break;
        }
        case NodeKind::Text:
            // Raw text stays untouched. Otherwise "  a  b " becomes "a b" in mode 1 and "a  b" in
            // the others.
            if (raw)
                out += child.value();
            else if (WhitespaceMode == 1)
                out += collapseWhitespace(child.value());
            else
                out += Trim(child.value());
            break;
        case NodeKind::CData:
            // The content goes in without its CDATA wrapper, so HTML inside it becomes part of the
            // markup. Its ends are trimmed even when raw is set.
            out += Trim(child.value());
            break;
        default:
            break;
        }
    }
    return out;
}

// Looks at the element's own attribute alone; a value inherited from a parent is not considered.
bool TkelpoWorkerThreadPrAtomRssFeeds::IsSpacePreserved(const Node &element) {
    return element && element.hasAttribute("xml:space") &&
           LowerCase(Trim(element.attribute("xml:space"))) == "preserve";
}

Node TkelpoWorkerThreadPrAtomRssFeeds::FindChildElement(const Node &parent, const std::string &upperName) {
    // Searches direct children and returns the first match, or an empty Node, which callers have
    // to test. The name must be passed in upper case.
    for (Node child = parent.firstChildElement(); child; child = child.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        if (child.hasUpperName(upperName))
            return child;
    }
    return Node();
}

void TkelpoWorkerThreadPrAtomRssFeeds::AddCustomTag(const Node &element, TNewCustomTagsClass *tags,
                                                    int32_t ownerId) {
    const std::string name = element.name();
    if (name.empty() || !tags)
        return;
    // The list owns the new tag; the pointer is used just to complete it. For a new article the
    // owner id passed in is still 0.
    TNewCustomTagBaseProperty *node = tags->Add(name, GetInnerMarkup(element, IsSpacePreserved(element)));
    node->OwnerId = ownerId;
    for (const auto &a : element.attributes()) {
        // The attribute list is created with the first attribute, so a null pointer means the
        // element had none.
        if (!node->Attributes)
            node->Attributes = std::make_unique<TNewCustomTagsClass>();
        node->Attributes->Add(a.name, a.value);
    }
}

std::string TkelpoWorkerThreadPrAtomRssFeeds::ArticleDigest(const std::string &title,
                                                            const std::string &text) {
    // A digest that cannot be computed becomes an empty string, so one such item does not end the
    // whole document.
    try {
        return ArticleFingerprint(title, text);
    } catch (...) {
        return std::string();
    }
}

} // namespace kelpo
