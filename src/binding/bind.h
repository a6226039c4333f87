// Bound methods: how a service exposes its operations to the front end.
//
// A service lists the methods it exports once, next to their declarations:
//
//   class Service {
//    public:
//     Result<void> AllowQuitWithTransfers();
//     Result<void> DismissQuitConfirmation();
//     ZBIND_SERVICE("app", Service,
//                   ZBIND(Service, AllowQuitWithTransfers),
//                   ZBIND(Service, DismissQuitConfirmation))
//   };
//
// Each method is addressed by the 32-bit FNV-1a hash of its name
// "zentora/services/<package>.<Type>.<Method>". Arguments arrive as a
// positional JSON array and are decoded with the JSON codec (null leaves a
// parameter at its zero value); a first parameter of type `const Context&`
// receives the call's context, which the page can cancel. The result leaves
// as JSON (null for none); a failure leaves as FailureReply() words it.
//
// Header-only and free of the window shell's libraries, so services in the
// core can declare their bindings without linking the shell.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zentora::shell {

inline constexpr std::string_view kMethodPrefix = "zentora/services/";

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619) over the bytes.
constexpr uint32_t Fnv1a32(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// "zentora/services/<package>.<type>.<method>".
inline std::string MethodName(std::string_view package, std::string_view type, std::string_view method) {
  std::string name(kMethodPrefix);
  name.append(package).append(".").append(type).append(".").append(method);
  return name;
}

inline uint32_t MethodID(std::string_view package, std::string_view type, std::string_view method) {
  return Fnv1a32(MethodName(package, type, method));
}

// Runs one call: the context and the positional arguments (a JSON array) in,
// the result's JSON text or the failure out. Must be safe to call from many
// threads at once.
using Invoker = std::function<Result<std::string>(const Context& ctx, const json::Value& args)>;

struct BoundMethod {
  std::string package;  // "app"
  std::string type;     // "Service"
  std::string method;   // "AllowQuitWithTransfers"
  std::string name;     // "zentora/services/app.Service.AllowQuitWithTransfers"
  uint32_t id = 0;
  size_t arity = 0;  // JSON arguments expected (the context is not one)
  Invoker invoke;
};

// A service's start-up and shut-down hooks, run by the shell around its UI
// loop (start-up in service order before the loop, shut-down in reverse
// after it). Either may be empty.
struct ServiceHooks {
  std::string name;  // "<package>.<Type>"
  std::function<Result<void>(const Context& app_ctx)> startup;
  std::function<Result<void>()> shutdown;
};

// One service as handed to the shell: its bound methods and its hooks.
struct ServiceBinding {
  ServiceHooks hooks;
  std::vector<BoundMethod> methods;
};

// One entry of a ZBIND_SERVICE list.
template <typename C, typename M>
struct MethodRef {
  std::string_view name;
  M member;
};

namespace bind_detail {

template <typename M>
struct Traits;

template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...)> {
  using Class = C;
  using Return = R;
  using Params = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) const> : Traits<R (C::*)(A...)> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) noexcept> : Traits<R (C::*)(A...)> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) const noexcept> : Traits<R (C::*)(A...)> {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};

template <typename Tuple>
struct TakesContext : std::false_type {};
template <typename First, typename... Rest>
struct TakesContext<std::tuple<First, Rest...>>
    : std::bool_constant<std::is_same_v<std::remove_cvref_t<First>, Context>> {};

// The JSON parameters: every parameter but a leading context, decayed.
template <typename Tuple, bool SkipFirst>
struct JsonParams;
template <typename... A>
struct JsonParams<std::tuple<A...>, false> {
  using Type = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename First, typename... A>
struct JsonParams<std::tuple<First, A...>, true> {
  using Type = std::tuple<std::remove_cvref_t<A>...>;
};

template <typename Tuple, size_t... I>
Result<void> DecodeArgs(const json::Value& args, Tuple& out, std::index_sequence<I...>) {
  Result<void> status;
  auto one = [&](size_t index, auto& slot) {
    if (!status) return;
    auto decoded = json::FromValue(args[index], slot, "");
    if (!decoded) status = Fail(decoded.error().Wrap("argument " + std::to_string(index + 1)));
  };
  (one(I, std::get<I>(out)), ...);
  return status;
}

template <typename R>
Result<std::string> EncodeResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r.has_value()) return Fail(r.error());
    if constexpr (std::is_void_v<typename IsResult<T>::Value>) {
      return std::string("null");
    } else {
      return json::Encode(*r);
    }
  } else {
    return json::Encode(r);
  }
}

}  // namespace bind_detail

// The reply body of a failed call: {"error":"<the error's text>"}, with
// "code" and "message" after it when the chain holds a coded error, so the
// page reads them without parsing the text. The text is the error's Text()
// unchanged.
inline std::string FailureReply(const Error& e) {
  std::string out = "{\"error\":" + json::QuoteString(e.Text());
  if (auto coded = e.AsCoded()) {
    out += ",\"code\":" + std::to_string(coded->code) + ",\"message\":" + json::QuoteString(coded->message);
  }
  out += '}';
  return out;
}

// Binds one member function of `self` under package and type names.
template <typename C, typename M>
BoundMethod MakeMethod(std::string_view package, std::string_view type, std::string_view method,
                       std::shared_ptr<C> self, M member) {
  using Tr = bind_detail::Traits<M>;
  using R = typename Tr::Return;
  constexpr bool kWithContext = bind_detail::TakesContext<typename Tr::Params>::value;
  using Args = typename bind_detail::JsonParams<typename Tr::Params, kWithContext>::Type;
  constexpr size_t kArity = std::tuple_size_v<Args>;

  BoundMethod m;
  m.package = std::string(package);
  m.type = std::string(type);
  m.method = std::string(method);
  m.name = MethodName(package, type, method);
  m.id = Fnv1a32(m.name);
  m.arity = kArity;
  std::string label = m.package + "." + m.type + "." + m.method;
  m.invoke = [self, member, label](const Context& ctx, const json::Value& args) -> Result<std::string> {
    if (!self) return Fail(Error::Text(label + ": service not initialized"));
    size_t got = args.is_array() ? args.size() : 0;
    if (!args.is_array() && !args.is_null()) return Fail(Error::Text(label + ": arguments must be a JSON array"));
    if (got != kArity) {
      return Fail(
          Error::Text(label + ": expects " + std::to_string(kArity) + " arguments, received " + std::to_string(got)));
    }
    Args values{};
    if constexpr (kArity > 0) {
      auto decoded = bind_detail::DecodeArgs(args, values, std::make_index_sequence<kArity>{});
      if (!decoded) return Fail(decoded.error().Wrap(label));
    }
    auto call = [&](auto&&... a) -> decltype(auto) {
      if constexpr (kWithContext) {
        return ((*self).*member)(ctx, std::move(a)...);
      } else {
        return ((*self).*member)(std::move(a)...);
      }
    };
    if constexpr (std::is_void_v<R>) {
      std::apply(call, values);
      return std::string("null");
    } else {
      return bind_detail::EncodeResult(std::apply(call, values));
    }
  };
  return m;
}

// Binds every method a service lists with ZBIND_SERVICE, plus its
// ServiceStartup(const Context&) and ServiceShutdown() hooks when it has them.
// A null `self` still lists the methods (their calls then fail), which is how
// the method table is printed without building the services.
template <typename C>
ServiceBinding Bind(std::shared_ptr<C> self);

// The same for a service whose method list is kept outside its class: the
// package, type name and a tuple of ZBIND entries.
template <typename C, typename... Refs>
ServiceBinding BindAs(std::shared_ptr<C> self, std::string_view package_name, std::string_view type_name,
                      const std::tuple<Refs...>& methods) {
  ServiceBinding binding;
  const std::string package(package_name);
  const std::string type(type_name);
  binding.hooks.name = package + "." + type;
  std::apply(
      [&](const auto&... ref) {
        (binding.methods.push_back(MakeMethod(package, type, ref.name, self, ref.member)), ...);
      },
      methods);
  if constexpr (requires(C & c, const Context& ctx) {
                  { c.ServiceStartup(ctx) } -> std::same_as<Result<void>>;
                }) {
    if (self) binding.hooks.startup = [self](const Context& ctx) { return self->ServiceStartup(ctx); };
  }
  if constexpr (requires(C & c) {
                  { c.ServiceShutdown() } -> std::same_as<Result<void>>;
                }) {
    if (self) binding.hooks.shutdown = [self]() { return self->ServiceShutdown(); };
  }
  return binding;
}

template <typename C>
ServiceBinding Bind(std::shared_ptr<C> self) {
  return BindAs(std::move(self), C::BindPackage(), C::BindType(), C::BoundMethods());
}

}  // namespace zentora::shell

// One method of a ZBIND_SERVICE list.
#define ZBIND(T, method) \
  ::zentora::shell::MethodRef<T, decltype(&T::method)> { #method, &T::method }

// Declares a service's package, type name and bound methods (see above).
#define ZBIND_SERVICE(package, T, ...)                                \
  static constexpr std::string_view BindPackage() { return package; } \
  static constexpr std::string_view BindType() { return #T; }         \
  static constexpr auto BoundMethods() { return std::make_tuple(__VA_ARGS__); }
