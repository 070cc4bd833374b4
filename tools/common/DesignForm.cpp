// DesignForm.cpp - the design form's class, built from the handlers' names.
// With one method for each.
#include "DesignForm.h"

#include <array>
#include <string_view>
#include <memory>
#include <utility>

#include "vcl/ClassRegistry.h"
#include "vcl/Classes.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"

namespace Tool {

namespace {

// The class whose names the handlers report; one at a time, as the class is registered.
const std::vector<std::string>* HandlerNames = nullptr;

// Expands Handler<0>, Handler<1> and so on into a table of their codes at compile time. A template
// argument cannot be chosen at run time, so this table is what lets the i-th name given at run
// time reach a method of its own.
template <std::size_t... Numbers>
constexpr std::array<Vcl::TNotifyEvent::TCode, sizeof...(Numbers)> Codes(std::index_sequence<Numbers...>) {
  return {Vcl::TNotifyEvent::CodeOf<&TDesignForm::Handler<Numbers>, TDesignForm>()...};
}
constexpr auto HandlerCodes = Codes(std::make_index_sequence<TDesignForm::MostHandlers>());

// Holds for ASCII letters, digits and underscores with no digit in front: "Button1Click" passes,
// "1Click" and "" do not. "object" and "end" are refused because they are words of the form text
// itself.
bool IsIdentifier(const std::string& name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  for (const char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return !Vcl::SameName(name, "object") && !Vcl::SameName(name, "end");
}

}  // namespace

// The method knows only its number; the name it prints is looked up at the call, through the list
// that Make published in HandlerNames.
template <std::size_t Number>
void TDesignForm::Handler(Vcl::TObject* sender) {
  // A null sender and one that is no component both give null here, and are reported alike as
  // having no name.
  const auto* component = dynamic_cast<Vcl::TComponent*>(sender);
  // With two names given, Handler<3> finds no entry and reports itself as "a handler" instead of
  // reading past the list.
  const std::string handler =
      HandlerNames != nullptr && Number < HandlerNames->size() ? (*HandlerNames)[Number] : "a handler";
  std::fprintf(Log, "%s called by %s\n", handler.c_str(),
               component != nullptr ? component->GetName().c_str() : "an object without a name");
  // Flushed at each call, so that the line shows at once even when the log is a file or a pipe.
  std::fflush(Log);
}

Platform::TResult<std::unique_ptr<TDesignForm::TClass>> TDesignForm::TClass::Make(
    const std::string& className, const std::vector<std::string>& handlers) {
  using Platform::TError;
  using Platform::TErrorKind;
  // HandlerNames is a single pointer shared by all handlers: a second class made now would change
  // the names that the first one's handlers report.
  if (HandlerNames != nullptr) return TError(TErrorKind::Busy, "the design form's class is made already");
  if (!IsIdentifier(className)) return TError(TErrorKind::Invalid, "\"" + className + "\" is not a class name");
  if (Vcl::FindClass(className) != nullptr)
    return TError(TErrorKind::Invalid, "class " + className + " is registered already");
  // Must stay ahead of the loop that indexes HandlerCodes, which has exactly MostHandlers entries:
  // a 17th name would have no code.
  if (handlers.size() > MostHandlers)
    return TError(TErrorKind::Limit, "more than " + std::to_string(MostHandlers) + " handlers");
  // The constructor is private, so std::make_unique cannot call it. An early return below destroys
  // this object before HandlerNames points at it, and its destructor then unregisters nothing.
  std::unique_ptr<TClass> made(new TClass());
  made->FClassName = className;
  made->FNames = handlers;
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (!IsIdentifier(handlers[i]))
      return TError(TErrorKind::Invalid, "handler \"" + handlers[i] + "\" is not a name a form can hold");
    // Compares with the earlier names only, so each pair is looked at once.
    for (std::size_t j = 0; j < i; ++j)
      if (Vcl::SameName(handlers[i], handlers[j]))
        return TError(TErrorKind::Invalid, "handler " + handlers[i] + " is named twice");
  }
  // The entries point into the strings of FNames, not into the caller's list. FNames must not
  // change from here on, since a moved or reallocated string would leave them dangling.
  for (std::size_t i = 0; i < handlers.size(); ++i)
    made->FMethods.push_back({made->FNames[i].c_str(), HandlerCodes[i]});
  made->FInfo = {made->FClassName.c_str(), &Vcl::TForm::ClassInfo, "DesignForm", Vcl::TForm::ClassInfo.PropCount, {},
                 made->FMethods, &typeid(TDesignForm), nullptr};
  // Set only after every check has passed, so a refused Make leaves the place free for the next
  // one.
  HandlerNames = &made->FNames;
  Vcl::RegisterClass(made->FInfo);
  return made;
}

// Only the object whose names are published was registered. Its class is unregistered here, before
// the members go, because FInfo points into FClassName and the method entries into FNames.
TDesignForm::TClass::~TClass() {
  if (HandlerNames != &FNames) return;
  Vcl::UnRegisterClass(FInfo);
  HandlerNames = nullptr;
}

Platform::TResult<TLoadedForm> MakeFormFor(const std::string& bytes, const std::string& path,
                                           const std::vector<std::string>& handlers, std::FILE* log) {
  using Platform::TError;
  using Platform::TErrorKind;
  // The class the form names, from its first line (text) or object (binary); the rest is read
  // and checked whole when the form is read.
  const Vcl::FormText::TObjectHeader root = KM_TRY(Vcl::FormText::ReadRootHeader(bytes, path));
  TLoadedForm made;
  if (const Vcl::TClassInfo* known = Vcl::FindClass(root.ClassName); known != nullptr) {
    // FindClass can also find a class that cannot be created or is no form; the error then points
    // at the class name's place in the file.
    if (known->Create == nullptr || !Vcl::InheritsFrom(*known, Vcl::TForm::ClassInfo))
      return Vcl::FormText::ErrorAt(TErrorKind::Invalid, path, root.ClassPlace,
                                    "class " + std::string(known->ClassName) + " is not a form class");
    if (!handlers.empty())
      return TError(TErrorKind::Invalid, "the form's class " + std::string(known->ClassName) +
                                             " is the class library's, which has no handlers to name");
    made.Form.reset(known->Create(nullptr));
  } else {
    // Held in `made` before the form exists: TLoadedForm declares Class ahead of Form, so the form
    // is destroyed first and never outlives its class.
    made.Class = KM_TRY(TDesignForm::TClass::Make(root.ClassName, handlers));
    // Kept as a TDesignForm until Log is set, since TLoadedForm holds it only as a TComponent.
    auto form = std::make_unique<TDesignForm>(nullptr);
    form->Log = log;
    made.Form = std::move(form);
  }
  return made;
}

namespace {

// A handler that a design form lacks is one the command line did not name: say how to name it.
Platform::TError WithHandlerHint(Platform::TError error, const TLoadedForm& form) {
  // The hint hangs on this exact start of the reader's message; if the wording changes there,
  // errors still come through but without the hint.
  static constexpr std::string_view Unknown = "unknown handler \"";
  if (form.Class == nullptr || error.Message.compare(0, Unknown.size(), Unknown) != 0) return error;
  const std::size_t end = error.Message.find('"', Unknown.size());
  const std::string name = error.Message.substr(Unknown.size(), end - Unknown.size());
  // A name without its closing quote, or with "..." in it, is taken as incomplete; the hint then
  // says NAME, not a piece that would not work on the command line.
  const bool whole = end != std::string::npos && name.find("...") == std::string::npos;
  error.Message += "; name it with --handler " + (whole ? name : std::string("NAME"));
  return error;
}

}  // namespace

Platform::TStatus CheckFormFile(const std::string& path, const std::vector<std::string>& handlers) {
  const std::string bytes = KM_TRY(Vcl::ReadFormFileText(path));
  const TLoadedForm made = KM_TRY(MakeFormFor(bytes, path, handlers, stdout));
  if (Platform::TStatus checked = Vcl::CheckFormText(*made.Form, bytes, path); !checked)
    return WithHandlerHint(std::move(checked).Error(), made);
  return {};
}

Platform::TResult<TLoadedForm> LoadFormFile(const std::string& path, const std::vector<std::string>& handlers,
                                            std::FILE* log) {
  const std::string bytes = KM_TRY(Vcl::ReadFormFileText(path));
  TLoadedForm loaded = KM_TRY(MakeFormFor(bytes, path, handlers, log));
  if (Platform::TStatus read = Vcl::ReadFormText(*loaded.Form, bytes, path); !read)
    return WithHandlerHint(std::move(read).Error(), loaded);
  // Moving the result moves two pointers, not the objects, so HandlerNames stays valid. While the
  // caller keeps a design form's class, loading another form that needs one gives Busy.
  return loaded;
}

}  // namespace Tool
