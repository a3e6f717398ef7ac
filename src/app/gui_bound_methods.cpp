// The binding table: the 34 methods the page can call, each reading its
// positional JSON arguments strictly before the controller sees them.
#include "app/gui_app.h"

#include <cmath>

#include "hostnet/physical_interface.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// What a call whose arguments outgrow kMaxGUICallArgumentBytes is refused
// with ("gui.call_too_large"): the controller never saw it.
const Error ErrGUICallTooLarge = Error::Sentinel("GUI call arguments too large");

// A path, identifier or scope word.
constexpr size_t kMaxTextArgumentBytes = 4096;
// The argument array itself counts as one level, so a single record may nest 31 levels of its own;
// depth 32 still passes and 33 is refused.
constexpr int kMaxArgumentDepth = 32;

// Counts the levels of arrays and objects, taking the deepest child at each one. A scalar gives 0
// and an empty container 1, so [{"a":[1]}] gives 3: the outer array, the object and the inner
// array.
int depthOf(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

// The page's arguments, checked for count, size and nesting first.
class Args {
 public:
  // A refusal is stored in err_ instead of being returned, and values_ then stays an empty array.
  // So a handler has to call expect() before it reads an argument, since that is where the stored
  // refusal comes out.
  Args(std::string method, const nlohmann::json& raw) : method_(std::move(method)) {
    if (!raw.is_array()) {
      err_ = Errorf("%s: arguments must be a JSON array", method_);
      return;
    }
    // The compact text serves twice: its length is what the size limit measures, whatever spacing
    // the page sent, and it is parsed again below to give values_.
    std::string text = raw.dump();
    if (text.size() > kMaxGUICallArgumentBytes) {
      // In MiB with one decimal rounded up: a size over the limit never
      // reads as the limit.
      constexpr double kMiB = 1024.0 * 1024.0;
      // For example, a text of 5 MiB plus one byte gives 50.00001 after the multiplication by ten,
      // which rounds up to 51 and prints as 5.1. The sentinel is passed along so that
      // boundMethods() can recognise this refusal with errorIs and word it again in the window's
      // language.
      err_ = Translator("en").errorf("gui.call_too_large", {ErrGUICallTooLarge},
                                     Sprintf("%.1f", std::ceil(static_cast<double>(text.size()) / kMiB * 10) / 10),
                                     static_cast<double>(kMaxGUICallArgumentBytes) / kMiB);
      return;
    }
    if (depthOf(raw) > kMaxArgumentDepth) {
      err_ = Errorf("%s: arguments nest deeper than %d levels", method_, kMaxArgumentDepth);
      return;
    }
    // Reached only when every check has passed. Going through the text turns the shell's
    // nlohmann::json into the Json that the records' fromJson takes; out() makes the opposite trip
    // for results.
    values_ = Json::parse(text);
  }

  // Arguments the binding refused as a whole before reading any of them.
  const Error& refusedWhole() const { return err_; }

  // Refuses any other number of arguments.
  Error expect(std::initializer_list<const char*> names) {
    // The constructor's refusal goes first: after it values_ is empty, and the count check would
    // report a misleading "got 0", or pass for a method without arguments.
    if (err_) return err_;
    // Kept for the readers below, which name the argument in their errors. Only the pointers are
    // stored, so the names must be string literals or otherwise outlive this object.
    names_.assign(names.begin(), names.end());
    // Equal counts are what make the unchecked indexing in text(), flag() and record() valid: a
    // handler may read just the positions it has named here.
    if (values_.size() != names_.size())
      return Errorf("%s: expected %d argument(s), got %d", method_, names_.size(), values_.size());
    return {};
  }

  // Positions count from 0 in code and from 1 in messages: a number given as the second argument
  // of ExportProfile fails with "ExportProfile: argument 2 (path) must be a string".
  Result<std::string> text(size_t i) {
    const Json& v = values_[i];
    if (!v.is_string()) return Fail(Errorf("%s: argument %d (%s) must be a string", method_, i + 1, names_[i]));
    std::string s = v.get<std::string>();
    // The limit counts bytes, not characters: 1024 characters of four UTF-8 bytes each just fit.
    // An empty string passes, so a method that needs a non-empty one has to check for itself.
    if (s.size() > kMaxTextArgumentBytes)
      return Fail(Errorf("%s: argument %d (%s) exceeds %d bytes", method_, i + 1, names_[i], kMaxTextArgumentBytes));
    return s;
  }
  // Nothing is converted: 0, null and "false" are refused rather than read as false.
  Result<bool> flag(size_t i) {
    const Json& v = values_[i];
    if (!v.is_boolean()) return Fail(Errorf("%s: argument %d (%s) must be a boolean", method_, i + 1, names_[i]));
    return v.get<bool>();
  }
  // T needs a static fromJson that returns a Result. Only the outer shape is checked here; the
  // fields are up to T, and its error is wrapped behind the method, position and name, as in
  // "Connect: argument 1 (request): ...".
  template <typename T>
  Result<T> record(size_t i) {
    const Json& v = values_[i];
    if (!v.is_object()) return Fail(Errorf("%s: argument %d (%s) must be an object", method_, i + 1, names_[i]));
    auto r = T::fromJson(v);
    if (!r) return Fail(Errorf("%s: argument %d (%s): %w", method_, i + 1, names_[i], r.error()));
    return r;
  }
  Result<GUIProfile> profile(size_t i) { return record<GUIProfile>(i); }

 private:
  std::string method_;
  std::vector<const char*> names_;
  // Starts as an array, not null, so a refused call has a size of 0.
  Json values_ = Json::array();
  Error err_;
};

// Converts a controller result to the type the shell's contract uses, by way of its text.
nlohmann::json out(const Json& value) { return nlohmann::json::parse(value.dump()); }

template <typename T>
Result<nlohmann::json> reply(const Result<T>& r) {
  if (!r) return Fail(r.error());
  // The branch must be chosen at compile time: std::string has no toJson(), so an ordinary if
  // would not compile for it. Every other T has to provide one.
  if constexpr (std::is_same_v<T, std::string>) {
    return nlohmann::json(*r);
  } else {
    return out(r->toJson());
  }
}

// For methods that give only an Error: an unset one means success, which the page receives as
// null.
Result<nlohmann::json> replyError(const Error& err) {
  if (err) return Fail(err);
  return nlohmann::json(nullptr);
}

// The encoder is a plain function pointer, so T has to match exactly in both arguments for the
// call to compile.
template <typename T>
Result<nlohmann::json> replyList(const Result<std::vector<T>>& r, Json (*encode)(const T&)) {
  if (!r) return Fail(r.error());
  // An empty list therefore reaches the page as [] and not as null.
  Json list = Json::array();
  for (const auto& v : *r) list.push_back(encode(v));
  return out(list);
}

// Returns from the enclosing handler, so it fits only where a Result is returned. The trailing
// semicolon is left to the place of use.
#define TRY_ARGS(expr)                        \
  if (Error argErr = (expr)) return Fail(argErr)

}  // namespace

// Builds the table anew on each call. The entries hold this object's pointer, so it must outlive
// them, and each page call gets its own Args, so concurrent calls share no argument state.
GUIBoundMethods GUIApp::boundMethods() {
  GUIBoundMethods m;
  auto add = [&](std::string name, std::function<Result<nlohmann::json>(Args&)> fn) {
    // The entry outlives this function, so name and fn are captured by copy; the reference to m
    // serves only while the table is being built.
    m.push_back({name, [this, name, fn](const nlohmann::json& raw) -> Result<nlohmann::json> {
                   Args args(name, raw);
                   // The request was not read, so it cannot say its
                   // language: the window's is that of its profile.
                   if (errorIs(args.refusedWhole(), ErrGUICallTooLarge))
                     return Fail(inWindowLanguage(args.refusedWhole(), windowLanguage()));
                   // Other refusals, for a non-array or for too much nesting, are not translated:
                   // they pass through here and come back from the handler's expect().
                   return fn(args);
                 }});
  };
  // The unary plus turns each lambda into a function pointer; without it replyList could not
  // deduce T. The handlers capture these by value because they run after this function has
  // returned.
  auto profileJson = +[](const GUIProfile& p) { return p.toJson(); };
  auto logJson = +[](const GUILogEntry& e) { return e.toJson(); };
  auto ifaceJson = +[](const GUIPhysicalInterface& e) { return guiPhysicalInterfaceToJson(e); };

  add("GetRuntimeInfo", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(GetRuntimeInfo().toJson());
  });
  add("GetState", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(GetState().toJson());
  });
  add("Connect", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"request"}));
    auto request = a.record<GUIConnectRequest>(0);
    if (!request) return Fail(request.error());
    return replyError(Connect(*request));
  });
  add("Disconnect", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyError(Disconnect());
  });
  // The strict flag matters here: a missing or mistyped dryRun fails the call instead of quietly
  // choosing between a trial and a real repair.
  add("RepairNetwork", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"dryRun"}));
    auto dry = a.flag(0);
    if (!dry) return Fail(dry.error());
    return reply(RepairNetwork(*dry));
  });
  add("StopLocalLANGateway", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"profileID"}));
    auto id = a.text(0);
    if (!id) return Fail(id.error());
    return reply(StopLocalLANGateway(*id));
  });
  add("LoadProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return reply(LoadProfile());
  });
  add("GetProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"id"}));
    auto id = a.text(0);
    if (!id) return Fail(id.error());
    return reply(GetProfile(*id));
  });
  add("ListProfiles", [this, profileJson](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyList(ListProfiles(), profileJson);
  });
  add("SaveProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"profile"}));
    auto p = a.profile(0);
    if (!p) return Fail(p.error());
    return reply(SaveProfile(*p));
  });
  add("DeleteProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"id"}));
    auto id = a.text(0);
    if (!id) return Fail(id.error());
    return replyError(DeleteProfile(*id));
  });
  add("ExportLogs", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"path"}));
    auto path = a.text(0);
    if (!path) return Fail(path.error());
    return reply(ExportLogs(*path));
  });
  add("ImportProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"path"}));
    auto path = a.text(0);
    if (!path) return Fail(path.error());
    return reply(ImportProfile(*path));
  });
  add("ExportProfile", [this](Args& a) -> Result<nlohmann::json> {
    // The comma is harmless to the macro because it stands inside the parentheses of expect(). The
    // arguments are then read in order, so when both are wrong only the id is reported.
    TRY_ARGS(a.expect({"id", "path"}));
    auto id = a.text(0);
    if (!id) return Fail(id.error());
    auto path = a.text(1);
    if (!path) return Fail(path.error());
    return reply(ExportProfile(*id, *path));
  });
  add("EnrollProfile", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"request"}));
    auto request = a.record<GUIEnrollmentRequest>(0);
    if (!request) return Fail(request.error());
    return reply(EnrollProfile(*request));
  });
  add("Quit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyError(Quit());
  });
  add("GetWindowActivityState", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(GetWindowActivityState().toJson());
  });
  add("GetRecentLogs", [this, logJson](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    // The Result type is spelled out because replyList deduces T from a Result and would not
    // accept a bare vector.
    return replyList(Result<std::vector<GUILogEntry>>(GetRecentLogs()), logJson);
  });
  add("ReportFrontendActivity", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"activity"}));
    auto activity = a.record<GUIFrontendActivity>(0);
    if (!activity) return Fail(activity.error());
    ReportFrontendActivity(*activity);
    // The report yields nothing to pass on, so the null of a method without a result is written
    // out here.
    return nlohmann::json(nullptr);
  });
  add("ReportGatewayRoutes", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"profile"}));
    auto p = a.profile(0);
    if (!p) return Fail(p.error());
    auto r = ReportGatewayRoutes(*p);
    if (!r) return Fail(r.error());
    // The value is already JSON, so it goes straight to out(); reply() would ask it for a
    // toJson(). ListGatewayRoutes below does the same.
    return out(*r);
  });
  add("ListGatewayRoutes", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"profile"}));
    auto p = a.profile(0);
    if (!p) return Fail(p.error());
    auto r = ListGatewayRoutes(*p);
    if (!r) return Fail(r.error());
    return out(*r);
  });
  add("LANPairPublicKey", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return reply(LANPairPublicKey());
  });
  add("ListPhysicalInterfaces", [this, ifaceJson](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyList(ListPhysicalInterfaces(), ifaceJson);
  });
  // From here on the handlers forward to networkExit_ instead of this class. It is dereferenced
  // when the call arrives, not when the table is built, so it has to be set by then.
  add("GetNetworkExitInfo", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(networkExit_->GetNetworkExitInfo().toJson());
  });
  add("CheckNetworkExit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(networkExit_->CheckNetworkExit().toJson());
  });
  add("GetNetworkExitIdentity", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    // This one returns a pair instead of a Result, so reply() does not fit. The error is checked
    // first, and any info that came with it is dropped.
    auto [info, err] = networkExit_->GetNetworkExitIdentity();
    if (err) return Fail(err);
    return out(info.toJson());
  });
  add("LoginNetworkExit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"request"}));
    auto request = a.record<NetworkExitLoginRequest>(0);
    if (!request) return Fail(request.error());
    return reply(networkExit_->LoginNetworkExit(*request));
  });
  add("RefreshNetworkExitIdentity", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return reply(networkExit_->RefreshNetworkExitIdentity());
  });
  add("LogoutNetworkExit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyError(networkExit_->LogoutNetworkExit());
  });
  add("GetNetworkExitSnapshot", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return out(networkExit_->GetNetworkExitSnapshot().toJson());
  });
  // The scope is checked only as text of limited length; which words are valid is left to
  // StartNetworkExit.
  add("StartNetworkExit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"scope", "resumeOnLaunch"}));
    auto scope = a.text(0);
    if (!scope) return Fail(scope.error());
    auto resume = a.flag(1);
    if (!resume) return Fail(resume.error());
    return reply(networkExit_->StartNetworkExit(*scope, *resume));
  });
  add("StopNetworkExit", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({}));
    return replyError(networkExit_->StopNetworkExit());
  });
  add("SetNetworkExitResumeOnLaunch", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"enabled"}));
    auto enabled = a.flag(0);
    if (!enabled) return Fail(enabled.error());
    return replyError(networkExit_->SetNetworkExitResumeOnLaunch(*enabled));
  });
  add("ExportNetworkExitDiagnostics", [this](Args& a) -> Result<nlohmann::json> {
    TRY_ARGS(a.expect({"path"}));
    auto path = a.text(0);
    if (!path) return Fail(path.error());
    return reply(networkExit_->ExportNetworkExitDiagnostics(*path));
  });
  return m;
}

}  // namespace tessaro
