// The host's own transfers: the script library `vorlaine`, which moves
// data the way the real host does for its own downloads, through the
// plugin's five network adapter entry points and nothing else of it.
//
//   vorlaine.download(url, path [, options])  -> bytes written
//   vorlaine.upload(url, path [, options])    -> response body
//   vorlaine.post(url, data [, options])      -> response body
//        data: a string, or an array of MIME parts
//        {name=, data= | file=, filename=, type=}
//   vorlaine.open(url [, options])            -> connection (URL transfer)
//   vorlaine.connect(address, port [, options]) -> connection (raw)
//   connection:send(bytes) -> sent, over     connection:receive([size]) ->
//   bytes, or nil once the transfer is over  connection:info() -> table
//   connection:close()
//
// options: try_ssl, connect_timeout (ms), username, password,
// follow_location, transfer_text, proxy, user_agent, headers (a string of
// CR LF ended lines, or an array of lines), verbose, content_type,
// fail_on_error, url_escaped; for open() also upload, upload_size, post.
//
// The adapter's results become host error objects ({code, message}); a
// connection the adapter won't open raises a plain error text.
//
// The engine raises with longjmp: every function that can raise is plain C
// style and holds no object with a destructor.  Everything that must be
// released (the connection, a local file, host files of MIME parts) lives
// in the connection's userdata, whose __gc releases it when a raise skips
// the explicit close.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "host/net_api.h"
#include "standin/host.h"

namespace vorlaine {

namespace {

const char kConnectionType[] = "vorlaine.connection";
const char kLibraryName[] = "vorlaine";

constexpr int32_t kDefaultReceiveSize = 65536;
constexpr size_t kTransferBufferSize = 256 * 1024;
constexpr size_t kUploadPieceSize = 64 * 1024;
constexpr int kMaxTags = 32;
// Consecutive empty receives before the download loop starts to yield
// the processor between steps.
constexpr int kBusyPolls = 64;
constexpr useconds_t kIdlePause = 100;

// The adapter's entry points, looked up in the loaded plugin.
struct NetEntries {
    OpenConnectionFn open;
    SendDataFn send;
    ReceiveDataFn receive;
    GetConnectionInfoFn info;
    CloseConnectionFn close;
};

NetEntries g_net = {nullptr, nullptr, nullptr, nullptr, nullptr};

// One buffer for every transfer: the host runs on one thread, and no
// script code runs while a transfer moves bytes.
unsigned char g_buffer[kTransferBufferSize];

// The userdata behind a connection object.  parts points into the same
// block, right after the record.
struct NetConnection {
    Connection *connection;
    FILE *file;
    int part_count;
    ConnMimePart *parts;
};

// The tag list of one OpenConnection, with the values its pointer tags
// point at.  Plain data on the C stack.
struct TagList {
    ConnectionTag items[kMaxTags + 1];
    int count;
    int64_t upload_size;
    int64_t post_size;
};

enum class OptionKind { kFlag, kNumber, kText };

struct OptionRow {
    const char *key;
    uint32_t tag;
    OptionKind kind;
};

constexpr OptionRow kOptions[] = {
    {"try_ssl", ConnTagTrySsl, OptionKind::kFlag},
    {"connect_timeout", ConnTagConnectTimeout, OptionKind::kNumber},
    {"username", ConnTagUserName, OptionKind::kText},
    {"password", ConnTagPassword, OptionKind::kText},
    {"follow_location", ConnTagFollowLocation, OptionKind::kFlag},
    {"transfer_text", ConnTagTransferText, OptionKind::kFlag},
    {"proxy", ConnTagProxy, OptionKind::kText},
    {"user_agent", ConnTagUserAgent, OptionKind::kText},
    {"verbose", ConnTagVerbose, OptionKind::kFlag},
    {"content_type", ConnTagPostContentType, OptionKind::kText},
    {"fail_on_error", ConnTagFailOnError, OptionKind::kFlag},
    {"url_escaped", ConnTagUrlEscaped, OptionKind::kFlag},
    {"upload", ConnTagUpload, OptionKind::kFlag},
};

// ---- tag lists

void AddTag(lua_State *L, TagList *list, uint32_t tag, uintptr_t value) {
    if (list->count >= kMaxTags) luaL_error(L, "too many connection options");
    list->items[list->count].tag = tag;
    list->items[list->count].value = value;
    ++list->count;
    list->items[list->count].tag = 0;
    list->items[list->count].value = 0;
}

void InitTags(TagList *list) { memset(list, 0, sizeof(*list)); }

bool IsTrue(lua_State *L, int idx) {
    if (lua_isboolean(L, idx)) return lua_toboolean(L, idx) != 0;
    return lua_isnumber(L, idx) && lua_tonumber(L, idx) != 0;
}

// A number argument or option that must lie within [low, high]; NaN and
// values outside are refused instead of being converted (undefined in C).
lua_Number CheckRange(lua_State *L, int idx, lua_Number low, lua_Number high, const char *what) {
    lua_Number value = luaL_checknumber(L, idx);
    if (!(value >= low && value <= high))
        luaL_error(L, "%s must be between %f and %f", what, low,
                   high);  // the engine writes %f as %.14g
    return value;
}

// A text the adapter gets as a C string: a zero byte inside would cut it
// silently and send something else than the script gave, so it is refused.
const char *CheckWholeText(lua_State *L, int idx, const char *what) {
    size_t length = 0;
    const char *text = lua_tolstring(L, idx, &length);
    if (text && strlen(text) != length) luaL_error(L, "%s must not hold a zero byte", what);
    return text;
}

// The value of one option key on top of the stack; texts must be strings
// already, so that the pointer stays that of the string in the table.
void AddOption(lua_State *L, TagList *list, const OptionRow &row) {
    switch (row.kind) {
        case OptionKind::kFlag:
            if (IsTrue(L, -1)) AddTag(L, list, row.tag, 1);
            break;
        case OptionKind::kNumber:
            AddTag(L, list, row.tag,
                   (uintptr_t)(uint32_t)CheckRange(L, lua_gettop(L), 0, 4294967295.0, row.key));
            break;
        case OptionKind::kText:
            if (lua_type(L, -1) != LUA_TSTRING)
                luaL_error(L, "option %s must be a string", row.key);
            AddTag(L, list, row.tag, (uintptr_t)CheckWholeText(L, -1, row.key));
            break;
    }
}

// Header lines: a string as it stands, or an array of lines joined with
// CR LF.  The joined text is left at stack slot `slot`.
void AddHeaders(lua_State *L, int options, int slot, TagList *list) {
    lua_getfield(L, options, "headers");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    if (lua_type(L, -1) == LUA_TTABLE) {
        int table = lua_gettop(L);
        luaL_Buffer buffer;
        luaL_buffinit(L, &buffer);
        for (int i = 1;; ++i) {
            lua_rawgeti(L, table, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "header lines must be strings");
            // Each item is one line: a break inside would start another.
            const char *line = CheckWholeText(L, -1, "a header line");
            if (line[strcspn(line, "\r\n")] != '\0')
                luaL_error(L, "a header line must not hold CR or LF");
            luaL_addvalue(&buffer);
            luaL_addlstring(&buffer, "\r\n", 2);
        }
        luaL_pushresult(&buffer);
        lua_remove(L, table);
    } else if (lua_type(L, -1) != LUA_TSTRING) {
        luaL_error(L, "option headers must be a string or an array of strings");
    }
    CheckWholeText(L, -1, "option headers");
    lua_replace(L, slot);
    AddTag(L, list, ConnTagHeaders, (uintptr_t)lua_tostring(L, slot));
}

// Reads the options table at `options` (or none) into the list.  The
// stack slot `slot` receives the joined header text.
void ReadOptions(lua_State *L, int options, int slot, TagList *list) {
    if (lua_isnoneornil(L, options)) return;
    luaL_checktype(L, options, LUA_TTABLE);
    for (const OptionRow &row : kOptions) {
        lua_getfield(L, options, row.key);
        if (!lua_isnil(L, -1)) AddOption(L, list, row);
        lua_pop(L, 1);
    }
    lua_getfield(L, options, "upload_size");
    if (!lua_isnil(L, -1)) {
        // -1: the size is unknown; 2^53 is as far as a number counts exactly.
        list->upload_size =
            (int64_t)CheckRange(L, lua_gettop(L), -1, 9007199254740992.0, "upload_size");
        AddTag(L, list, ConnTagUploadSize, (uintptr_t)&list->upload_size);
    }
    lua_pop(L, 1);
    lua_getfield(L, options, "post");
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "option post must be a string");
        list->post_size = (int64_t)lua_objlen(L, -1);
        AddTag(L, list, ConnTagPostData, (uintptr_t)lua_tostring(L, -1));
        AddTag(L, list, ConnTagPostDataSize, (uintptr_t)&list->post_size);
    }
    lua_pop(L, 1);
    AddHeaders(L, options, slot, list);
}

// ---- connection objects

void CloseNet(NetConnection *net) {
    if (net->connection) {
        g_net.close(net->connection);
        net->connection = nullptr;
    }
    if (net->file) {
        fclose(net->file);
        net->file = nullptr;
    }
    for (int i = 0; i < net->part_count; ++i) {
        if (net->parts[i].file) {
            Api()->file->FileClose(net->parts[i].file);
            net->parts[i].file = 0;
        }
    }
}

NetConnection *PushNet(lua_State *L, int part_count) {
    size_t size = sizeof(NetConnection) + (size_t)part_count * sizeof(ConnMimePart);
    NetConnection *net = (NetConnection *)lua_newuserdata(L, size);
    memset(net, 0, size);
    net->part_count = part_count;
    net->parts = (ConnMimePart *)(net + 1);
    luaL_getmetatable(L, kConnectionType);
    lua_setmetatable(L, -2);
    return net;
}

NetConnection *CheckNet(lua_State *L, int idx) {
    return (NetConnection *)luaL_checkudata(L, idx, kConnectionType);
}

NetConnection *CheckOpenNet(lua_State *L, int idx) {
    NetConnection *net = CheckNet(L, idx);
    if (!net->connection) luaL_error(L, "the connection is closed");
    return net;
}

void RequireAdapter(lua_State *L) {
    if (!g_net.open || !g_net.send || !g_net.receive || !g_net.info || !g_net.close)
        luaL_error(L, "the loaded plugin offers no network adapter");
}

// Opens the connection of net; raises (after releasing net) when the
// adapter refuses.
void OpenNet(lua_State *L, NetConnection *net, const char *address, int32_t port,
             const TagList *list) {
    net->connection = g_net.open(address, port, list->items);
    if (!net->connection) {
        CloseNet(net);
        luaL_error(L, "could not open a connection to %s", address);
    }
}

// Releases net and raises the adapter's result code as a host error.
[[noreturn]] void FailNet(lua_State *L, NetConnection *net, int32_t code) {
    CloseNet(net);
    RaiseHostError(L, code);
}

// Drains the response of a URL transfer into a string on the stack.
void PushResponse(lua_State *L, NetConnection *net) {
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (;;) {
        int32_t got = 0;
        int32_t result = g_net.receive(net->connection, g_buffer, kDefaultReceiveSize, &got);
        if (result == CONN_RESULT_END) break;
        if (result != 0) FailNet(L, net, result);
        luaL_addlstring(&buffer, (const char *)g_buffer, (size_t)got);
    }
    luaL_pushresult(&buffer);
}

// The common start of the URL calls: argument 1 is the URL, the options
// table is argument `options`, the slot above it keeps the joined header
// lines alive.  Returns the URL, already added to list.
const char *BeginUrlCall(lua_State *L, int options, TagList *list) {
    RequireAdapter(L);
    lua_settop(L, options);
    luaL_checkstring(L, 1);
    const char *url = CheckWholeText(L, 1, "the URL");
    lua_pushnil(L);
    InitTags(list);
    ReadOptions(L, options, options + 1, list);
    AddTag(L, list, ConnTagUrl, (uintptr_t)url);
    return url;
}

// ---- vorlaine.download

int Download(lua_State *L) {
    TagList list;
    const char *url = BeginUrlCall(L, 3, &list);
    luaL_checkstring(L, 2);
    const char *path = CheckWholeText(L, 2, "the file name");
    NetConnection *net = PushNet(L, 0);
    net->file = fopen(path, "wb");
    if (!net->file) luaL_error(L, "cannot open %s for writing: %s", path, strerror(errno));
    OpenNet(L, net, url, 0, &list);
    double written = 0;
    int idle = 0;
    for (;;) {
        int32_t got = 0;
        int32_t result = g_net.receive(net->connection, g_buffer, kTransferBufferSize, &got);
        if (result == CONN_RESULT_END) break;
        if (result != 0) FailNet(L, net, result);
        if (got == 0) {
            if (++idle > kBusyPolls) usleep(kIdlePause);
            continue;
        }
        idle = 0;
        // The body goes to the file as it arrives.
        if (fwrite(g_buffer, 1, (size_t)got, net->file) != (size_t)got) {
            CloseNet(net);
            luaL_error(L, "cannot write %s: %s", path, strerror(errno));
        }
        written += got;
    }
    g_net.close(net->connection);
    net->connection = nullptr;
    int failed = fclose(net->file) != 0;
    net->file = nullptr;
    if (failed) luaL_error(L, "cannot write %s: %s", path, strerror(errno));
    lua_pushnumber(L, written);
    return 1;
}

// ---- vorlaine.upload

int64_t FileSize(FILE *file) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0) return -1;
    return (int64_t)status.st_size;
}

// Hands the file to the upload in pieces of libcurl's upload buffer size,
// which stay in the processor's cache between the file read and the
// adapter's copy; stops early when the adapter reports the transfer over.
void SendFile(lua_State *L, NetConnection *net) {
    for (;;) {
        size_t length = fread(g_buffer, 1, kUploadPieceSize, net->file);
        if (length == 0) {
            if (ferror(net->file)) {
                CloseNet(net);
                luaL_error(L, "cannot read the upload file");
            }
            return;
        }
        size_t offset = 0;
        while (offset < length) {
            int32_t sent = 0;
            int32_t result =
                g_net.send(net->connection, g_buffer + offset, (int32_t)(length - offset), &sent);
            if (result == CONN_RESULT_END) return;
            if (result != 0) FailNet(L, net, result);
            if (sent <= 0) return;  // the upload takes no more
            offset += (size_t)sent;
        }
    }
}

int Upload(lua_State *L) {
    TagList list;
    const char *url = BeginUrlCall(L, 3, &list);
    luaL_checkstring(L, 2);
    const char *path = CheckWholeText(L, 2, "the file name");
    NetConnection *net = PushNet(L, 0);
    net->file = fopen(path, "rb");
    if (!net->file) luaL_error(L, "cannot open %s: %s", path, strerror(errno));
    list.upload_size = FileSize(net->file);
    AddTag(L, &list, ConnTagUpload, 1);
    AddTag(L, &list, ConnTagUploadSize, (uintptr_t)&list.upload_size);
    OpenNet(L, net, url, 0, &list);
    SendFile(L, net);
    PushResponse(L, net);
    CloseNet(net);
    return 1;
}

// ---- vorlaine.post

// The part fields, in the order ReadPart pushes them.
const char *const kPartFields[] = {"name", "type", "filename", "data", "file"};

// One MIME part from the array element on top of the stack.  Its strings
// stay alive in the caller's table while the connection opens; a file
// part's host file stays open in net until the connection is closed.
// Fields must be strings (or absent): the text of a number would be a
// new string that nothing keeps alive once the fields leave the stack.
void ReadPart(lua_State *L, NetConnection *net, int index) {
    ConnMimePart *part = &net->parts[index];
    int table = lua_gettop(L);
    if (!lua_istable(L, table)) luaL_error(L, "MIME part %d must be a table", index + 1);
    for (int i = 0; i < 5; ++i) {
        lua_getfield(L, table, kPartFields[i]);
        if (!lua_isnil(L, -1) && lua_type(L, -1) != LUA_TSTRING)
            luaL_error(L, "MIME part %d: %s must be a string", index + 1, kPartFields[i]);
        // The part's bytes are counted; its texts are C strings.
        if (strcmp(kPartFields[i], "data") != 0) CheckWholeText(L, -1, kPartFields[i]);
    }
    part->name = lua_tostring(L, table + 1);
    part->type = lua_tostring(L, table + 2);
    part->file_name = lua_tostring(L, table + 3);
    if (!lua_isnil(L, table + 4)) {
        part->data = lua_tostring(L, table + 4);
        part->size = (int64_t)lua_objlen(L, table + 4);
    } else if (!lua_isnil(L, table + 5)) {
        const char *path = lua_tostring(L, table + 5);
        struct stat status;
        if (!path || stat(path, &status) != 0) luaL_error(L, "cannot open MIME part file");
        part->size = (int64_t)status.st_size;
        part->file = Api()->file->FileOpen(path, HOST_FILE_READ);
        if (!part->file) luaL_error(L, "cannot open %s", path);
    }
    lua_settop(L, table);
}

int Post(lua_State *L) {
    TagList list;
    const char *url = BeginUrlCall(L, 3, &list);
    NetConnection *net;
    if (lua_type(L, 2) == LUA_TTABLE) {
        int count = (int)lua_objlen(L, 2);
        if (count == 0) luaL_error(L, "a MIME post needs at least one part");
        net = PushNet(L, count);
        for (int i = 0; i < count; ++i) {
            lua_rawgeti(L, 2, i + 1);
            ReadPart(L, net, i);
            lua_pop(L, 1);
            if (i > 0) net->parts[i - 1].next = &net->parts[i];
        }
        AddTag(L, &list, ConnTagMimeParts, (uintptr_t)net->parts);
    } else {
        size_t length = 0;
        const char *data = luaL_checklstring(L, 2, &length);
        list.post_size = (int64_t)length;
        AddTag(L, &list, ConnTagPostData, (uintptr_t)data);
        AddTag(L, &list, ConnTagPostDataSize, (uintptr_t)&list.post_size);
        net = PushNet(L, 0);
    }
    OpenNet(L, net, url, 0, &list);
    PushResponse(L, net);
    CloseNet(net);
    return 1;
}

// ---- vorlaine.open and vorlaine.connect

int Open(lua_State *L) {
    TagList list;
    const char *url = BeginUrlCall(L, 2, &list);
    NetConnection *net = PushNet(L, 0);
    OpenNet(L, net, url, 0, &list);
    return 1;
}

int Connect(lua_State *L) {
    RequireAdapter(L);
    lua_settop(L, 3);
    luaL_checkstring(L, 1);
    const char *address = CheckWholeText(L, 1, "the address");
    int32_t port = lua_isnoneornil(L, 2) ? 0 : (int32_t)CheckRange(L, 2, 0, 65535, "port");
    lua_pushnil(L);  // 4: joined header lines
    TagList list;
    InitTags(&list);
    ReadOptions(L, 3, 4, &list);
    NetConnection *net = PushNet(L, 0);
    OpenNet(L, net, address, port, &list);
    return 1;
}

// ---- connection methods

int Send(lua_State *L) {
    NetConnection *net = CheckOpenNet(L, 1);
    size_t length = 0;
    const char *bytes = luaL_checklstring(L, 2, &length);
    if (length > 0x7fffffff) luaL_error(L, "too many bytes for one send");
    int32_t sent = 0;
    int32_t result = g_net.send(net->connection, bytes, (int32_t)length, &sent);
    if (result != 0 && result != CONN_RESULT_END) RaiseHostError(L, result);
    lua_pushnumber(L, sent);
    lua_pushboolean(L, result == CONN_RESULT_END);
    return 2;
}

int Receive(lua_State *L) {
    NetConnection *net = CheckOpenNet(L, 1);
    lua_Number wanted = lua_isnoneornil(L, 2)
                            ? kDefaultReceiveSize
                            : CheckRange(L, 2, 0, (lua_Number)kTransferBufferSize, "receive size");
    int32_t got = 0;
    int32_t result = g_net.receive(net->connection, g_buffer, (int32_t)wanted, &got);
    if (result == CONN_RESULT_END) {
        lua_pushnil(L);
        return 1;
    }
    if (result != 0) RaiseHostError(L, result);
    lua_pushlstring(L, (const char *)g_buffer, (size_t)got);
    return 1;
}

int Info(lua_State *L) {
    NetConnection *net = CheckOpenNet(L, 1);
    char local_ip[CONN_IP_TEXT_SIZE] = "";
    char peer_ip[CONN_IP_TEXT_SIZE] = "";
    int32_t local_port = 0, peer_port = 0;
    int64_t counters[4] = {0, 0, 0, 0};
    const ConnectionInfoItem items[] = {
        {ConnInfoLocalIp, local_ip},
        {ConnInfoLocalPort, &local_port},
        {ConnInfoPeerIp, peer_ip},
        {ConnInfoPeerPort, &peer_port},
        {ConnInfoDownloadTotal, &counters[0]},
        {ConnInfoDownloadNow, &counters[1]},
        {ConnInfoUploadTotal, &counters[2]},
        {ConnInfoUploadNow, &counters[3]},
        {0, nullptr},
    };
    int32_t result = g_net.info(net->connection, items);
    if (result != 0) RaiseHostError(L, result);
    lua_createtable(L, 0, 8);
    lua_pushstring(L, local_ip);
    lua_setfield(L, -2, "local_ip");
    lua_pushnumber(L, local_port);
    lua_setfield(L, -2, "local_port");
    lua_pushstring(L, peer_ip);
    lua_setfield(L, -2, "peer_ip");
    lua_pushnumber(L, peer_port);
    lua_setfield(L, -2, "peer_port");
    const char *const counter_names[4] = {"download_total", "download_now", "upload_total",
                                          "upload_now"};
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, (lua_Number)counters[i]);
        lua_setfield(L, -2, counter_names[i]);
    }
    return 1;
}

int Close(lua_State *L) {
    CloseNet(CheckNet(L, 1));
    return 0;
}

int ToString(lua_State *L) {
    NetConnection *net = CheckNet(L, 1);
    lua_pushfstring(L, "vorlaine connection (%p)%s", (void *)net, net->connection ? "" : " closed");
    return 1;
}

const luaL_Reg kMethods[] = {
    {"send", Send}, {"receive", Receive}, {"info", Info}, {"close", Close}, {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"download", Download}, {"upload", Upload},   {"post", Post},
    {"open", Open},         {"connect", Connect}, {nullptr, nullptr},
};

void LookUpEntries(Host &host) {
    g_net.open = (OpenConnectionFn)host.Symbol("OpenConnection");
    g_net.send = (SendDataFn)host.Symbol("SendData");
    g_net.receive = (ReceiveDataFn)host.Symbol("ReceiveData");
    g_net.info = (GetConnectionInfoFn)host.Symbol("GetConnectionInfo");
    g_net.close = (CloseConnectionFn)host.Symbol("CloseConnection");
}

void OpenNetLibrary(lua_State *L, Host &host) {
    LookUpEntries(host);
    luaL_newmetatable(L, kConnectionType);
    lua_pushcfunction(L, Close);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, ToString);
    lua_setfield(L, -2, "__tostring");
    lua_newtable(L);
    luaL_register(L, nullptr, kMethods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    luaL_register(L, kLibraryName, kFunctions);
    lua_pop(L, 1);
}

const bool kRegistered = (RegisterHostLibrary(OpenNetLibrary), true);

}  // namespace

}  // namespace vorlaine
