/*
 * An IMAP client that sends tagged commands over one connection and reads the server's responses
 * through a framer and parser. Command hands out a new tag and Run writes the command's parts. Run
 * passes every untagged response to NoteUntagged, which keeps the capabilities and the EXISTS
 * count, and to the caller's callback. It returns the tagged answer once that answer is OK. A
 * refusal throws TImapRefused, while a broken exchange goes through Fail, which disconnects before
 * throwing TImapError. Connect comes first and sets up the greeting, capabilities and TLS; Login
 * or Authenticate follows, then Select before the UID commands.
 */
#include "imap/ImapClient.h"

#include <algorithm>

#include "imap/MailboxName.h"
#include "platform/Text.h"

namespace imap {

namespace {

using platform::PeerText;

// The SASL mechanisms that carry an OAuth 2.0 bearer token.
constexpr const char* kOAuthBearer = "OAUTHBEARER";
// When the server offers both mechanisms, Authenticate prefers OAUTHBEARER.
constexpr const char* kXOAuth2 = "XOAUTH2";
// The most UIDs a COPYUID code names that the client reads: a move is of a few messages at a time.
constexpr std::size_t kMaxCopyUids = 100'000;
// The most capabilities kept: real servers name about fifty.
constexpr std::size_t kMaxCapabilities = 500;

// Only the status name "OK" counts as success; NO, BAD and any other name are treated as refusals.
bool IsStatusOk(const TImapResponse& response) { return response.Name == "OK"; }

// Wraps the text as an atom so that TImapValue::Number reads it exactly as it reads a parsed
// value.
std::optional<uint64_t> NumberOf(std::string_view text) {
    TImapValue value;
    value.Kind = TImapValue::TKind::Atom;
    value.Text = std::string(text);
    return value.Number();
}

// Reads a COPYUID code whose text is "validity from-set to-set". For example, "7 10,12 20,21" is
// cut at its two blanks into "7", "10,12" and "20,21". Without two blanks, with a validity above
// 32 bits, or with sets of different sizes, there is no result.
std::optional<TCopyUid> CopyUidOf(const TImapResponse& response) {
    if (response.CodeName != "COPYUID") return std::nullopt;
    std::string_view text = response.CodeText;
    // When there is no blank, first + 1 wraps to 0, but the check on the next line rejects the
    // text either way.
    std::size_t first = text.find(' '), second = text.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
    auto validity = NumberOf(text.substr(0, first));
    auto from = UidsOfSet(text.substr(first + 1, second - first - 1), kMaxCopyUids);
    auto to = UidsOfSet(text.substr(second + 1), kMaxCopyUids);
    if (!validity || *validity > UINT32_MAX || !from || !to || from->size() != to->size()) return std::nullopt;
    return TCopyUid{static_cast<uint32_t>(*validity), std::move(*from), std::move(*to)};
}

// The text of a refusal for an error message: its status, code and words.
std::string RefusalText(const TImapResponse& response) {
    // Gives, for example, "NO [TRYCREATE] no such folder" for a NO with code TRYCREATE, passed
    // through PeerText.
    return PeerText(response.Name + (response.CodeName.empty() ? "" : " [" + response.CodeName + "]") + " " +
                    response.Text);
}

}  // namespace

// Attribute names are compared without regard to ASCII case, so "\noselect" matches "\Noselect".
bool TMailbox::Has(std::string_view attribute) const {
    return std::any_of(Attributes.begin(), Attributes.end(),
                       [&](const std::string& a) { return platform::EqualsNoCase(a, attribute); });
}

// Flags are compared without regard to case, as attributes are in TMailbox::Has.
bool TFetchedMessage::HasFlag(std::string_view flag) const {
    return std::any_of(Flags.begin(), Flags.end(),
                       [&](const std::string& f) { return platform::EqualsNoCase(f, flag); });
}

TImapClient::TImapClient(std::chrono::milliseconds timeout) : FConnection(timeout), FFramer(kDefaultMaxLiteral) {}

TImapClient::~TImapClient() { Disconnect(); }

// Disconnects before throwing, so the caller never finds the connection halfway through a
// response.
void TImapClient::Fail(const std::string& reason) {
    Disconnect();
    throw TImapError(reason);
}

// Clears the framer, the state and the EXISTS count, so that a later Connect or Select starts from
// nothing.
void TImapClient::Disconnect() {
    FConnection.Close();
    FFramer.Reset();
    FState = TState::Disconnected;
    FExists = 0;
}

// Capabilities are stored upper-cased, so a name in any case matches; "literal+" finds "LITERAL+".
bool TImapClient::Has(std::string_view name) const { return FCapabilities.contains(platform::UpperAscii(name)); }

// Keeps reading until the framer reports a whole response at the front of the received bytes. It
// then parses that response, drops those bytes and resets the framer for the next one. With
// `within`, the wait is bounded only while nothing is buffered, and a wait that runs out gives
// nullopt; Idle relies on this.
std::optional<TImapResponse> TImapClient::ReadResponse(std::optional<std::chrono::milliseconds> within) {
    try {
        for (;;) {
            const std::string_view received = FConnection.Received();
            if (std::size_t length = FFramer.Complete(received)) {
                TImapResponse response = ParseResponse(received.substr(0, length));
                FConnection.Take(length);
                FFramer.Reset();
                return response;
            }
            // Once a response has begun, the rest of it comes within the time-out.
            if (within && received.empty()) {
                if (!FConnection.ReadMoreWithin(*within)) return std::nullopt;
            } else {
                FConnection.ReadMore();
            }
        }
    } catch (const TImapError&) {
        // A response that cannot be read leaves the connection where nothing after it can be.
        Disconnect();
        // The error still reaches the caller after the disconnect.
        throw;
    }
}

// Tags run "V1", "V2" and so on; FTag holds the newest tag so that Run and the other readers can
// recognise the answer to it. Whether LITERAL+ is offered decides how the command text may send
// its literals.
TImapCommandText TImapClient::Command(std::string_view verb) {
    FTag = "V" + std::to_string(FNextTag++);
    TImapCommandText command(Has("LITERAL+"));
    command.Raw(FTag).Raw(" ").Raw(verb);
    return command;
}

// Replaces the whole set with the atoms of a CAPABILITY response, keeping at most kMaxCapabilities
// of them.
void TImapClient::NoteCapabilities(const std::vector<TImapValue>& values) {
    FCapabilities.clear();
    for (const TImapValue& value : values)
        if (value.Kind == TImapValue::TKind::Atom && FCapabilities.size() < kMaxCapabilities)
            FCapabilities.insert(platform::UpperAscii(value.Text));
}

// Splits the text of a CAPABILITY code at blanks; the empty words that double blanks produce are
// skipped.
void TImapClient::NoteCapabilities(std::string_view text) {
    FCapabilities.clear();
    while (!text.empty() && FCapabilities.size() < kMaxCapabilities) {
        std::string_view word = text.substr(0, text.find(' '));
        if (!word.empty()) FCapabilities.insert(platform::UpperAscii(word));
        // The min covers the last word, which has no blank after it.
        text.remove_prefix(std::min(text.size(), word.size() + 1));
    }
}

// This is the bookkeeping for every untagged response, run before any caller's callback. EXPUNGE
// never takes the count below zero. A BYE outside Logout ends the connection with an error.
void TImapClient::NoteUntagged(const TImapResponse& response) {
    if (response.Name == "CAPABILITY") NoteCapabilities(response.Values);
    if (response.IsStatus() && response.CodeName == "CAPABILITY") NoteCapabilities(response.CodeText);
    if (response.Name == "EXISTS") FExists = *response.Number;
    if (response.Name == "EXPUNGE" && FExists > 0) --FExists;
    if (response.Name == "BYE" && !FLoggingOut) Fail("the server closed the connection: " + RefusalText(response));
}

// The command's parts are split at synchronizing literals. After every part except the last, the
// server must answer "+" before the next part goes out. A tagged answer with this command's tag at
// that point is a refusal, and any other tag is a protocol failure.
TImapResponse TImapClient::Run(const TImapCommandText& command, const TUntagged& untagged) {
    if (!Connected()) Fail("not connected");
    const std::vector<std::string> parts = command.Parts();
    for (std::size_t i = 0;; ++i) {
        FConnection.Write(parts[i]);
        if (i + 1 == parts.size()) break;
        // A synchronizing literal follows: the server says "+" when it takes it.
        for (;;) {
            TImapResponse response = *ReadResponse();
            if (response.Kind == TImapResponse::TKind::Continuation) break;
            if (response.Kind == TImapResponse::TKind::Tagged && response.Tag == FTag)
                throw TImapRefused("the server refused the command: " + RefusalText(response), response.CodeName);
            if (response.Kind == TImapResponse::TKind::Tagged)
                Fail("an answer to no command: " + PeerText(response.Tag));
            NoteUntagged(response);
            if (untagged) untagged(response);
        }
    }
    for (;;) {
        TImapResponse response = *ReadResponse();
        switch (response.Kind) {
            case TImapResponse::TKind::Untagged:
                NoteUntagged(response);
                if (untagged) untagged(response);
                continue;
            // Once the whole command has been sent, a "+" asks for data the command does not have,
            // so the connection is dropped.
            case TImapResponse::TKind::Continuation:
                Fail("the server asks for more than the command has: " + PeerText(response.Text));
            case TImapResponse::TKind::Tagged:
                break;
        }
        if (response.Tag != FTag) Fail("an answer to no command: " + PeerText(response.Tag));
        // Capabilities in the tagged answer are noted before the status check, so a NO still
        // updates them.
        if (response.CodeName == "CAPABILITY") NoteCapabilities(response.CodeText);
        if (!IsStatusOk(response))
            throw TImapRefused("the server refused the command: " + RefusalText(response), response.CodeName);
        return response;
    }
}

void TImapClient::AskCapabilities() { Run(Command("CAPABILITY")); }

// The order matters: reset, open, and on the IMAPS port TLS before anything is read. Then the
// greeting must be an untagged OK or PREAUTH; capabilities come next, then STARTTLS where it is
// offered.
void TImapClient::Connect(const std::string& host, uint16_t port) {
    Disconnect();
    FCapabilities.clear();
    FLoggingOut = false;
    FHost = host;
    FPort = port;
    FConnection.Open(host, port);
    FState = TState::NotAuthenticated;
    if (port == kImapsPort) FConnection.StartTls(host);
    TImapResponse greeting = *ReadResponse();
    if (greeting.Kind != TImapResponse::TKind::Untagged || (greeting.Name != "OK" && greeting.Name != "PREAUTH"))
        Fail("the server refused the connection: " + RefusalText(greeting));
    // A server that signs in by itself leaves no moment for STARTTLS: only a secure connection may do that.
    if (greeting.Name == "PREAUTH" && !Secure())
        Fail(
            "the server signed in before the connection was secure (PREAUTH), which an IMAP account here does not "
            "take");
    // A greeting that carries its capabilities saves the CAPABILITY round trip.
    if (greeting.CodeName == "CAPABILITY")
        NoteCapabilities(greeting.CodeText);
    else
        AskCapabilities();
    if (!Secure() && Has("STARTTLS")) {
        Run(Command("STARTTLS"));
        // The framer starts afresh for the TLS stream, so no partial response read in plain text
        // carries over.
        FFramer.Reset();
        FConnection.StartTls(host);
        // What the server offered before TLS may have been changed by someone in the middle.
        AskCapabilities();
    }
    // FRequireStartTls is the account's record that STARTTLS was seen before. Without TLS now, the
    // connection fails here, before any login data is sent.
    if (!Secure() && FRequireStartTls)
        Fail(
            "the server no longer offers STARTTLS, as it did before, so nothing secret was sent (someone in the "
            "middle may have removed it); if the provider really dropped TLS, save the account's server settings "
            "again");
    // Only PREAUTH, which is taken only over TLS, skips the login step.
    FState = greeting.Name == "PREAUTH" ? TState::Authenticated : TState::NotAuthenticated;
}

void TImapClient::Login(const std::string& user, const std::string& password) {
    // Checked before the command is built, so the password never goes out to a server that refuses
    // it on this connection.
    if (Has("LOGINDISABLED")) Fail("the server takes no password on this connection (LOGINDISABLED)");
    TImapCommandText command = Command("LOGIN");
    command.Raw(" ").String(user).Raw(" ").String(password);
    try {
        TImapResponse done = Run(command);
        // Capabilities can change after login, so they are asked for again unless the OK carried
        // them.
        if (done.CodeName != "CAPABILITY") AskCapabilities();
    } catch (const TImapRefused& refused) {
        // Never repeat the password: the refusal's own words are the server's.
        throw TImapRefused("the server refused the user name or password: check them in the account's properties (" +
                               std::string(refused.what()) + ")",
                           refused.Code);
    }
    FState = TState::Authenticated;
}

void TImapClient::Authenticate(const std::string& user, const std::string& accessToken) {
    // A bearer token is as good as a password to whoever reads it: it never crosses a plain connection.
    if (!Secure())
        Fail("the server offers no TLS (neither IMAPS on port 993 nor STARTTLS), so the access token was not sent");
    // An empty mechanism name means that neither AUTH= capability was offered.
    FTokenMechanism = Has("AUTH=OAUTHBEARER") ? kOAuthBearer : Has("AUTH=XOAUTH2") ? kXOAuth2 : "";
    if (FTokenMechanism.empty())
        Fail("the server offers neither XOAUTH2 nor OAUTHBEARER, so it cannot sign in with OAuth 2.0");
    const std::string response = platform::BearerTokenResponse(FTokenMechanism, user, FHost, FPort, accessToken);
    // With SASL-IR (RFC 4959) the response goes on the command line, else after the server's "+".
    const bool initial = Has("SASL-IR");
    TImapCommandText command = Command("AUTHENTICATE " + FTokenMechanism);
    if (initial) command.Raw(" " + platform::Base64(response));
    // The AUTHENTICATE command has no literal, so its first part is the whole command line.
    FConnection.Write(command.Parts().front());
    bool responded = initial;
    for (;;) {
        TImapResponse answer = *ReadResponse();
        if (answer.Kind == TImapResponse::TKind::Untagged) {
            NoteUntagged(answer);
            continue;
        }
        if (answer.Kind == TImapResponse::TKind::Continuation) {
            // The first "+" asks for the response; one after it carries the refusal's details, and the client
            // ends the exchange with a dummy response (RFC 7628 section 3.2.3: a lone %x01; XOAUTH2 an empty
            // one).
            FConnection.Write(platform::Base64(responded ? platform::BearerTokenAbort(FTokenMechanism) : response) +
                              "\r\n");
            responded = true;
            continue;
        }
        // Any tagged answer other than the one to this command is a protocol failure.
        if (answer.Tag != FTag) Fail("an answer to no command: " + PeerText(answer.Tag));
        if (!IsStatusOk(answer))
            throw TImapTokenRefused("the server refused the access token (" + FTokenMechanism +
                                    "): " + RefusalText(answer));
        // As after Login, the capability set is refreshed after sign-in.
        if (answer.CodeName == "CAPABILITY")
            NoteCapabilities(answer.CodeText);
        else
            AskCapabilities();
        FState = TState::Authenticated;
        return;
    }
}

// Lists every folder with LIST "" "*"; the special-use attributes are asked for only when
// SPECIAL-USE and LIST-EXTENDED are both offered. Responses with fewer than three values, or whose
// first value is not a list, are skipped.
std::vector<TMailbox> TImapClient::List() {
    std::vector<TMailbox> folders;
    const bool specialUse = Has("SPECIAL-USE") && Has("LIST-EXTENDED");
    Run(Command(specialUse ? "LIST \"\" \"*\" RETURN (SPECIAL-USE)" : "LIST \"\" \"*\""), [&](TImapResponse& r) {
        if (r.Name != "LIST" || r.Values.size() < 3 || r.Values[0].Kind != TImapValue::TKind::List) return;
        TMailbox folder;
        for (const TImapValue& attribute : r.Values[0].Items) folder.Attributes.push_back(attribute.Text);
        // A NIL delimiter becomes the empty string.
        folder.Delimiter = r.Values[1].StringOrNil().value_or("");
        folder.WireName = r.Values[2].StringOrNil().value_or("");
        // The display name is the decoded wire name, or the wire name itself when decoding gives
        // nothing.
        folder.Name = DecodeMailboxName(folder.WireName).value_or(folder.WireName);
        folders.push_back(std::move(folder));
    });
    return folders;
}

// Returns the first folder that has the special-use attribute and can be selected.
std::optional<TMailbox> TImapClient::FolderOf(const std::vector<TMailbox>& folders, std::string_view specialUse) {
    for (const TMailbox& folder : folders)
        if (folder.Has(specialUse) && !folder.Has("\\Noselect") && !folder.Has("\\NonExistent")) return folder;
    return std::nullopt;
}

void TImapClient::Create(const std::string& name) {
    auto wire = EncodeMailboxName(name);
    // A name that cannot be encoded fails before any command is sent.
    if (!wire) Fail("a folder name that is not UTF-8: " + PeerText(name));
    TImapCommandText command = Command("CREATE");
    command.Raw(" ").String(*wire);
    Run(command);
}

// Clears FExists so that the count returned is the one NoteUntagged records while this folder
// opens. Codes are read from untagged status responses, taking only the first word of each code's
// text. Values above 32 bits are ignored, and a missing UIDVALIDITY fails.
TSelectedMailbox TImapClient::Select(const std::string& wireName, bool readOnly) {
    TSelectedMailbox selected;
    FExists = 0;
    // Until the server's OK, no folder is open (a refused SELECT closes the one that was).
    if (FState == TState::Selected) FState = TState::Authenticated;
    TImapCommandText command = Command(readOnly ? "EXAMINE" : "SELECT");
    command.Raw(" ").String(wireName);
    TImapResponse done = Run(command, [&](TImapResponse& r) {
        if (!r.IsStatus()) return;
        auto number = NumberOf(r.CodeText.substr(0, r.CodeText.find(' ')));
        if (r.CodeName == "UIDVALIDITY" && number && *number <= UINT32_MAX)
            selected.UidValidity = static_cast<uint32_t>(*number);
        if (r.CodeName == "UIDNEXT" && number && *number <= UINT32_MAX)
            selected.UidNext = static_cast<uint32_t>(*number);
        if (r.CodeName == "HIGHESTMODSEQ" && number) selected.HighestModSeq = *number;
    });
    if (selected.UidValidity == 0) Fail("the server named no UIDVALIDITY for the folder " + PeerText(wireName));
    selected.Exists = FExists;
    // READ-ONLY is read from the tagged OK's code, not from the readOnly argument.
    selected.ReadOnly = done.CodeName == "READ-ONLY";
    FState = TState::Selected;
    return selected;
}

// Returns true only when the server confirms CONDSTORE in an ENABLED response; it returns false
// without sending anything when either capability is missing.
bool TImapClient::EnableCondStore() {
    if (!Has("CONDSTORE") || !Has("ENABLE")) return false;
    bool enabled = false;
    Run(Command("ENABLE CONDSTORE"), [&](TImapResponse& r) {
        if (r.Name != "ENABLED") return;
        for (const TImapValue& value : r.Values) enabled = enabled || platform::UpperAscii(value.Text) == "CONDSTORE";
    });
    return enabled;
}

// UIDs that are zero or above 32 bits are dropped. The result is sorted and free of duplicates, so
// "5 3 5" gives {3, 5}.
std::vector<uint32_t> TImapClient::UidSearch(const std::string& criteria) {
    std::vector<uint32_t> uids;
    Run(Command("UID SEARCH " + criteria), [&](TImapResponse& r) {
        if (r.Name != "SEARCH") return;
        for (const TImapValue& value : r.Values)
            if (auto uid = value.Number(); uid && *uid > 0 && *uid <= UINT32_MAX)
                uids.push_back(static_cast<uint32_t>(*uid));
    });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// Each FETCH holds a list of name and value pairs with names compared upper-cased. A trailing name
// with no value is ignored, and the body and header text are moved out of the response, not
// copied.
void TImapClient::UidFetch(const std::string& uidSet, const std::string& items,
                           const std::function<void(TFetchedMessage&)>& each) {
    Run(Command("UID FETCH " + uidSet + " " + items), [&](TImapResponse& r) {
        if (r.Name != "FETCH" || r.Values.size() != 1 || r.Values[0].Kind != TImapValue::TKind::List) return;
        std::vector<TImapValue>& pairs = r.Values[0].Items;
        TFetchedMessage message;
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const std::string name = platform::UpperAscii(pairs[i].Text);
            TImapValue& value = pairs[i + 1];
            if (name == "UID") {
                auto uid = value.Number();
                if (uid && *uid <= UINT32_MAX) message.Uid = static_cast<uint32_t>(*uid);
            } else if (name == "RFC822.SIZE") {
                message.Size = value.Number().value_or(0);
            } else if (name == "FLAGS" && value.Kind == TImapValue::TKind::List) {
                for (TImapValue& flag : value.Items) message.Flags.push_back(std::move(flag.Text));
            } else if (name.starts_with("BODY[]")) {
                message.Body = std::move(value.Text);
            } else if (name.starts_with("BODY[HEADER")) {
                message.Header = std::move(value.Text);
            }
        }
        // A FETCH without a UID tells of another change (flags set elsewhere), not of this command's messages.
        if (message.Uid != 0) each(message);
    });
}

// UID MOVE is used when offered. A COPYUID code may arrive in an untagged OK or in the tagged
// answer, so both are checked and the last one read wins.
std::optional<TCopyUid> TImapClient::UidMove(const std::string& uidSet, const std::string& destination) {
    std::optional<TCopyUid> copyUid;
    auto noteCopyUid = [&](TImapResponse& r) {
        if (auto code = CopyUidOf(r)) copyUid = std::move(code);
    };
    if (Has("MOVE")) {
        TImapCommandText command = Command("UID MOVE " + uidSet);
        command.Raw(" ").String(destination);
        TImapResponse done = Run(command, noteCopyUid);
        noteCopyUid(done);
        return copyUid;
    }
    if (!Has("UIDPLUS"))
        Fail(
            "the server offers neither MOVE nor UIDPLUS, so a message cannot be moved without the risk of expunging "
            "others the user marked deleted");
    // Without MOVE, the steps are COPY, then marking Deleted, then UID EXPUNGE of exactly these
    // UIDs, which UIDPLUS provides. The order matters: expunging before the copy succeeds would
    // lose the messages.
    TImapCommandText command = Command("UID COPY " + uidSet);
    command.Raw(" ").String(destination);
    TImapResponse done = Run(command, noteCopyUid);
    noteCopyUid(done);
    Run(Command("UID STORE " + uidSet + " +FLAGS.SILENT (\\Deleted)"));
    Run(Command("UID EXPUNGE " + uidSet));
    return copyUid;
}

void TImapClient::UidAddFlags(const std::string& uidSet, const std::string& flags) {
    // SILENT asks the server not to answer with the new flags of each message.
    Run(Command("UID STORE " + uidSet + " +FLAGS.SILENT (" + flags + ")"));
}

void TImapClient::UidRemoveFlags(const std::string& uidSet, const std::string& flags) {
    Run(Command("UID STORE " + uidSet + " -FLAGS.SILENT (" + flags + ")"));
}

std::optional<uint32_t> TImapClient::Append(const std::string& wireName, const std::string& message,
                                            const std::string& flags) {
    TImapCommandText command = Command("APPEND");
    command.Raw(" ").String(wireName);
    if (!flags.empty()) command.Raw(" (" + flags + ")");
    // A message always goes as a literal: it holds line ends.
    command.Raw(" ");
    // With LITERAL+, the literal is written as a non-synchronizing one, so no "+" is waited for.
    if (Has("LITERAL+"))
        command.Raw("{" + std::to_string(message.size()) + "+}\r\n").Raw(message);
    else
        command.String(message);
    TImapResponse done = Run(command);
    if (done.CodeName != "APPENDUID") return std::nullopt;
    // The APPENDUID text is "validity uid"; "38505 3955" gives 3955, and a UID of zero or above 32
    // bits gives nothing.
    auto uid = NumberOf(done.CodeText.substr(done.CodeText.find(' ') + 1));
    if (!uid || *uid == 0 || *uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*uid);
}

// Runs in three phases: wait for the server's "+", wait for a change or the deadline, then send
// DONE and read the tagged OK. It returns whether EXISTS, EXPUNGE, FETCH or VANISHED was seen in
// any phase.
bool TImapClient::Idle(std::chrono::milliseconds upTo) {
    if (!Has("IDLE")) Fail("the server does not offer IDLE");
    bool changed = false;
    auto noteChange = [&](const TImapResponse& r) {
        NoteUntagged(r);
        changed = changed || r.Name == "EXISTS" || r.Name == "EXPUNGE" || r.Name == "FETCH" || r.Name == "VANISHED";
    };
    FConnection.Write(Command("IDLE").Parts().front());
    for (;;) {
        TImapResponse response = *ReadResponse();
        if (response.Kind == TImapResponse::TKind::Continuation) break;
        if (response.Kind == TImapResponse::TKind::Tagged)
            throw TImapRefused("the server refused IDLE: " + RefusalText(response), response.CodeName);
        noteChange(response);
    }
    // The server's keep-alives ("* OK Still here") do not end the wait; its deadline stays.
    const auto deadline = std::chrono::steady_clock::now() + upTo;
    while (!changed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        std::optional<TImapResponse> response = ReadResponse(left);
        // No response before the time ran out ends the wait without a change.
        if (!response) break;
        if (response->Kind != TImapResponse::TKind::Untagged) Fail("an answer inside IDLE: " + RefusalText(*response));
        noteChange(*response);
    }
    FConnection.Write("DONE\r\n");
    for (;;) {
        TImapResponse response = *ReadResponse();
        if (response.Kind == TImapResponse::TKind::Untagged) {
            noteChange(response);
            continue;
        }
        if (response.Kind != TImapResponse::TKind::Tagged || response.Tag != FTag)
            Fail("an answer to no command: " + RefusalText(response));
        if (!IsStatusOk(response))
            throw TImapRefused("the server refused IDLE: " + RefusalText(response), response.CodeName);
        return changed;
    }
}

void TImapClient::Logout() {
    if (!Connected()) return;
    // Lets the BYE that answers LOGOUT pass through NoteUntagged without failing.
    FLoggingOut = true;
    try {
        Run(Command("LOGOUT"));
    } catch (const TImapError&) {
        // The server may close the connection right after its BYE: the logout is done all the same.
    }
    Disconnect();
}

}  // namespace imap
