#include "kelpo_ImportOPML.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_WorkerThreadBase.h"
#include "kelpo_extclasses.h"

#include "platform/http_client.h"
#include "platform/xml_document.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelpo {

namespace {

// Unwinds the thread after a stop: nothing more is reported.
struct TImportStopped {};

constexpr int kMaxRedirects = 3;
// Outlines walked between two hand-overs to the host's thread.
constexpr size_t kEventsPerHandOver = 256;

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool StartsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

int32_t Clamp32(std::uint64_t value) {
    return value > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(value);
}

// Every element named exactly "outline", in head and body alike.
int32_t CountOutlines(const platform::xml::Node &root) {
    int32_t count = 0;
    std::vector<platform::xml::Node> pending{root};
    while (!pending.empty()) {
        platform::xml::Node node = pending.back();
        pending.pop_back();
        if (node.name() == "outline")
            ++count;
        for (auto child = node.firstChildElement(); child; child = child.nextSiblingElement())
            pending.push_back(child);
    }
    return count;
}

// The words of a recovered document's report: the parser's first error with its line; its limit on
// nesting is said in the user's terms.
std::string DamageText(const platform::xml::Document &doc, int32_t outlinesLost) {
    std::string text = "The OPML file was read in part";
    for (const platform::xml::ParseError &e : doc.errors()) {
        if (!e.fatal)
            continue;
        text += ": ";
        if (e.line > 0)
            text += "line " + std::to_string(e.line) + ": ";
        text += e.message.rfind("Excessive depth in document", 0) == 0
                    ? std::string("outlines nested deeper than the parser's limit were left out")
                    : e.message;
        break;
    }
    if (outlinesLost > 0)
        text += "; " + std::to_string(outlinesLost) + " damaged outline" + (outlinesLost == 1 ? "" : "s") +
                " without an address left out";
    return text;
}

platform::xml::Node FindBody(const platform::xml::Node &root) {
    for (auto child = root.firstChildElement(); child; child = child.nextSiblingElement())
        if (child.name() == "body")
            return child;
    return {};
}

} // namespace

TOPMLProxySettings TOPMLProxySettings::FromConfiguration(const TConfiguration &configuration) {
    TOPMLProxySettings proxy;
    proxy.enabled = configuration.ProxyEnabled();
    proxy.server = configuration.ProxyServer();
    proxy.port = configuration.ProxyPort();
    proxy.userName = configuration.ProxyUserName();
    proxy.password = configuration.ProxyPassword();
    return proxy;
}

TkelpoImportOMPL::TkelpoImportOMPL(std::string address, TOPMLImportSettings settings)
    : address_(std::move(address)), shownAddress_(platform::http::maskUrlCredentials(address_)),
      settings_(std::move(settings)), httpClient_(std::make_unique<platform::http::Client>()) {
    KELPO_ASSERT(settings_.dispatcher != nullptr, "OPML import without a dispatcher");
    cancelOnStop_ = std::make_unique<TStopFlag::TCallback>(stop_, [this] { httpClient_->cancel(); });
    if (settings_.engineStop)
        followEngineStop_ = std::make_unique<TStopFlag::TCallback>(*settings_.engineStop, [this] { Stop(); });
}

TkelpoImportOMPL::~TkelpoImportOMPL() {
    Stop();
    if (thread_.joinable())
        thread_.join();
    followEngineStop_.reset();
    cancelOnStop_.reset();
}

void TkelpoImportOMPL::Start() {
    KELPO_ASSERT(!thread_.joinable(), "OPML import started twice");
    thread_ = std::thread([this] {
        Execute();
        finished_.store(true, std::memory_order_release);
    });
}

void TkelpoImportOMPL::Terminate() {
    walk_->terminated.store(true, std::memory_order_release);
}

void TkelpoImportOMPL::Stop() {
    walk_->terminated.store(true, std::memory_order_release);
    walk_->stopped.store(true, std::memory_order_release);
    stop_.set();
}

void TkelpoImportOMPL::Sync(std::function<void()> fn) {
    if (stop_.isSet() || settings_.dispatcher->callAndWait(std::move(fn), &stop_) != TCallResult::Done)
        throw TImportStopped{};
}

void TkelpoImportOMPL::Queue(TEventKind kind, std::function<bool(int32_t met)> raise) {
    queued_.push_back({kind, outlinesMet_, std::move(raise)});
    if (queued_.size() >= kEventsPerHandOver)
        Flush();
}

void TkelpoImportOMPL::Flush() {
    if (queued_.empty())
        return;
    auto batch = std::make_shared<std::vector<TQueuedEvent>>(std::move(queued_));
    queued_.clear();
    Sync([walk = walk_, batch] {
        for (const TQueuedEvent &event : *batch) {
            if (walk->stopped.load(std::memory_order_acquire))
                return;
            int32_t met = event.met;
            // The thread walked on past the outline that ended the walk: what it read after that is
            // dropped, and the folders open there are closed as they would have been then.
            if (walk->terminated.load(std::memory_order_acquire)) {
                if (event.kind == TEventKind::GroupStart)
                    ++walk->skippedGroups;
                if (event.kind != TEventKind::GroupEnd)
                    continue;
                if (walk->skippedGroups > 0) {
                    --walk->skippedGroups;
                    continue;
                }
                met = std::min(met, walk->metAtEnd);
            } else {
                walk->metAtEnd = met; // a handler may end the walk through Terminate
            }
            if (event.raise && !event.raise(met))
                walk->terminated.store(true, std::memory_order_release);
        }
    });
}

void TkelpoImportOMPL::Execute() {
    enum class TOutcome { Ended, ErrorText, Failure, Damaged };
    TOutcome outcome = TOutcome::Ended;
    std::string failure;
    try {
        if (OnOPMLImportStarted)
            Sync([fn = OnOPMLImportStarted, address = shownAddress_] { fn(address); });

        const std::string address = Trim(address_);
        const std::string upper = UpperCase(address);
        platform::xml::Document doc;
        bool loaded = true;
        // An https address is fetched like an http one, not opened as a file name.
        if (StartsWith(upper, "HTTP://") || StartsWith(upper, "HTTPS://")) {
            std::string body;
            loaded = Download(address, body);
            if (loaded) {
                platform::xml::ParseOptions options;
                options.url = address;
                doc = platform::xml::Document::parse(body, options);
            }
        } else {
            doc = platform::xml::Document::parseFile(address);
        }

        if (!loaded) {
            outcome = TOutcome::ErrorText;
        } else if (!doc.ok()) {
            // The parser recovers what it can; with no element at all the file is not XML.
            if (!doc.errors().empty())
                throw Exception(doc.errors().front().message);
        } else {
            const platform::xml::Node root = doc.root();
            platform::xml::Node body;
            if (root.name() != "opml")
                errorText_ = FormatMsg(msg65141);
            else if (!(body = FindBody(root)))
                errorText_ = FormatMsg(msg65142);
            if (!errorText_.empty()) {
                outcome = TOutcome::ErrorText;
            } else {
                // Recovery keeps what was read, but an import read in part must not pass for a whole
                // one: the walk goes on and the damage is reported at its end.
                for (const platform::xml::ParseError &e : doc.errors())
                    if (e.fatal) {
                        damaged_ = true;
                        if (e.line > 0)
                            damageLines_.push_back(e.line);
                    }
                outlineTotal_ = CountOutlines(root);
                if (OnOPMLNodeProcessingStart)
                    Sync([fn = OnOPMLNodeProcessingStart, total = outlineTotal_] { fn(total); });
                ReadOutlines(0, body.firstChild());
                Flush();
                if (damaged_) {
                    outcome = TOutcome::Damaged;
                    errorText_ = DamageText(doc, outlinesLost_);
                }
            }
        }
    } catch (const TImportStopped &) {
        return;
    } catch (const EAbort &) {
        outcome = TOutcome::Ended;
    } catch (const std::exception &e) {
        outcome = TOutcome::Failure;
        failure = FormatMsg(msg65140, platform::http::maskUrlCredentials(e.what()), shownAddress_);
    }
    // A failure of the walk itself (a handler's failure took its batch along) comes after the events
    // read before it.
    try {
        Flush();
    } catch (const TImportStopped &) {
        return;
    } catch (...) {
    }

    // The closing events: a failing handler here has nothing left to spoil.
    auto raise = [this](const auto &fn, const std::string &text) {
        if (!fn)
            return true;
        try {
            Sync([fn, text] { fn(text); });
        } catch (const TImportStopped &) {
            return false;
        } catch (...) {
        }
        return true;
    };
    switch (outcome) {
    case TOutcome::Ended:
        raise(OnOPMLImportEnded, shownAddress_);
        break;
    case TOutcome::ErrorText:
    case TOutcome::Damaged:
        if (raise(OPMLImportError, errorText_))
            raise(OnOPMLImportEnded, shownAddress_);
        break;
    case TOutcome::Failure:
        if (raise(OnOPMLImportEnded, shownAddress_))
            raise(OPMLImportError, failure);
        break;
    }
}

void TkelpoImportOMPL::ReadOutlines(int32_t level, const platform::xml::Node &first) {
    for (platform::xml::Node node = first; node && !walk_->terminated.load(std::memory_order_acquire);
         node = node.nextSibling()) {
        if (!node.isElement())
            continue;
        if (!node.hasUpperName("OUTLINE")) {
            // Markup made by the recovery (a "<br>" cut out of an attribute value) holds the outlines
            // that followed the damage: they are walked as if it were not there.
            if (damaged_)
                ReadOutlines(level, node.firstChild());
            continue;
        }
        ++outlinesMet_;
        url_.clear();
        htmlUrl_.clear();
        text_.clear();
        tagType_.clear();

        // The parser has resolved the references once; the values go on as plain text, never decoded
        // a second time ("&amp;amp;" in the file stays "&amp;").
        for (const auto &attribute : node.attributes()) {
            const std::string name = LowerCase(attribute.name);
            if (name == "xmlurl")
                url_ = Trim(attribute.value);
            else if (name == "htmlurl")
                htmlUrl_ = Trim(attribute.value);
            else if (name == "text" || name == "title")
                text_ = Trim(attribute.value);
        }

        // A feed outline cut short by the damage is neither a feed nor an empty folder of its text.
        if (url_.empty() && LostItsAddress(node)) {
            ++outlinesLost_;
            continue;
        }

        // An outline with a feed address is a feed even when it has white space or outlines inside,
        // so that no subscription of the file is lost.
        bool group = false;
        if (node.hasAttributes() && url_.empty())
            group = (!text_.empty() && htmlUrl_.empty()) || node.hasChildNodes();

        // Queued even without a handler: a batch matches each folder's end with its start.
        if (group) {
            level_ = level;
            const std::string text = text_;
            std::function<bool(int32_t)> start, end;
            if (OnOPMLGroupStart)
                start = [fn = OnOPMLGroupStart, level, text](int32_t met) {
                    fn(level, text, met);
                    return true;
                };
            Queue(TEventKind::GroupStart, std::move(start));
            ReadOutlines(level + 1, node.firstChild());
            level_ = level;
            if (OnOPMLGroupEnd)
                end = [fn = OnOPMLGroupEnd, level, text](int32_t met) {
                    fn(level, text, met);
                    return true;
                };
            Queue(TEventKind::GroupEnd, std::move(end));
        } else {
            if (text_.empty())
                text_ = url_;
            if (OnOPMLReadNode)
                Queue(TEventKind::Node,
                      [fn = OnOPMLReadNode, level, tagType = tagType_, url = url_,
                       text = text_](int32_t met) { return fn(level, tagType, url, text, met); });
            if (node.hasChildNodes())
                ReadOutlines(level + 1, node.firstChild());
        }
    }
}

bool TkelpoImportOMPL::LostItsAddress(const platform::xml::Node &outline) const {
    if (!damaged_ || outline.firstChildElement())
        return false;
    // The recovery ends a start tag at the error and keeps the attributes read before it; the
    // element takes the line where its tag ended.
    return std::find(damageLines_.begin(), damageLines_.end(), outline.line()) != damageLines_.end();
}

bool TkelpoImportOMPL::Download(const std::string &url, std::string &body) {
    platform::http::Request request;
    request.url = url;
    request.userAgent = settings_.userAgent;
    // Credentials inside the address go out once the server asks for them, in the scheme it offers.
    request.auth = platform::http::AuthScheme::Any;
    if (settings_.proxy.enabled) {
        request.proxy.host = settings_.proxy.server;
        request.proxy.port = settings_.proxy.port;
        request.proxy.userName = settings_.proxy.userName;
        request.proxy.password = settings_.proxy.password;
    }
    request.connectTimeoutMs = settings_.connectTimeoutMs;
    request.readTimeoutMs = settings_.readTimeoutMs;
    request.caFile = settings_.caFile;
    request.progress = [this](std::uint64_t received, std::uint64_t total) { return Work(received, total); };
    // Capped as feeds are, counted after decoding: a small gzip answer may inflate without end.
    request.acceptEncoding = "gzip,identity";
    request.maxBodyBytes = cFeedSizeLimit;

    for (int redirects = 0;; ++redirects) {
        bytesDone_ = 0;
        bytesTotal_ = 0;
        lastReportedBytes_ = -1;
        platform::http::Response response = httpClient_->perform(request);
        if (stop_.isSet())
            throw TImportStopped{};
        if (workFailure_)
            std::rethrow_exception(std::exchange(workFailure_, nullptr));
        if (terminateDownload_) {
            httpClient_->disconnect();
            errorText_ = FormatMsg(msg65143);
            return false;
        }
        if (!response.ok() && response.error == platform::http::ErrorKind::SizeLimit)
            throw Exception("The list is larger than " + std::to_string(cFeedSizeLimit) + " bytes");
        if (!response.ok())
            throw Exception(response.errorText.empty() ? platform::http::errorKindName(response.error)
                                                       : response.errorText);
        const std::string location = response.headers.get("Location");
        if (IsRedirect(response.status) && !location.empty() && redirects < kMaxRedirects) {
            request.url = platform::xml::ResolveUri(
                location, response.effectiveUrl.empty() ? request.url : response.effectiveUrl);
            continue;
        }
        if (response.status != 200) {
            errorText_ = Trim(response.reason);
            if (errorText_.empty())
                errorText_ = HttpStatusText(static_cast<int>(response.status));
            return false;
        }
        body = std::move(response.body);
        return true;
    }
}

bool TkelpoImportOMPL::Work(std::uint64_t received, std::uint64_t total) {
    if (stop_.isSet())
        return false;
    bytesDone_ = Clamp32(received);
    bytesTotal_ = Clamp32(total);
    // One event per block that arrived; the transfer's idle ticks are not work.
    if (!OnOPMLHttpWork || bytesDone_ == lastReportedBytes_ || (bytesDone_ == 0 && bytesTotal_ == 0))
        return true;
    lastReportedBytes_ = bytesDone_;
    try {
        auto terminate = std::make_shared<bool>(false);
        Sync([fn = OnOPMLHttpWork, terminate, done = bytesDone_, total = bytesTotal_, url = shownAddress_] {
            bool flag = false;
            fn(done, total, url, flag);
            *terminate = flag;
        });
        if (*terminate) {
            terminateDownload_ = true;
            return false;
        }
    } catch (const TImportStopped &) {
        return false;
    } catch (...) {
        workFailure_ = std::current_exception();
        return false;
    }
    return true;
}

} // namespace kelpo
