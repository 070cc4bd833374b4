// DesignForm.h - the form that the designer host and the dravik tool load stored forms into.
// A TForm whose published handlers are named at run time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vcl/Forms.h"
#include "platform/base/Result.h"
#include "vcl/TypInfo.h"

namespace Tool {

// A stored form names its class and its events' handlers, which are methods of that class. The
// tools have no class of the user's: they load a form into the class it names when the class
// library knows that class (TForm), and otherwise into a design form, a class of that name
// built at run time whose published handlers are those the command line names (--handler
// NAME), each of which says on standard output that it was called. The class is registered
// while a TDesignForm::TClass lives.
class TDesignForm : public Vcl::TForm {
public:
  static constexpr std::size_t MostHandlers = 16;

  // The class TDesignForm with these handlers, registered for its life.
  class TClass {
  public:
    // An error names a handler that is not an identifier, or one too many.
    static Platform::TResult<std::unique_ptr<TClass>> Make(const std::string& className,
                                                           const std::vector<std::string>& handlers);
    ~TClass();
    TClass(const TClass&) = delete;
    TClass& operator=(const TClass&) = delete;

    const Vcl::TClassInfo& Info() const { return FInfo; }

  private:
    TClass() = default;
    std::string FClassName;
    std::vector<std::string> FNames;
    std::vector<Vcl::TMethodInfo> FMethods;
    Vcl::TClassInfo FInfo{};
  };

  explicit TDesignForm(Vcl::TComponent* owner) : TForm(owner) {}

  // Where handlers report their calls; standard output unless told otherwise.
  std::FILE* Log = stdout;

  template <std::size_t Number>
  void Handler(Vcl::TObject* sender);
};

// A form loaded from a file, with the design form's class when it has one; the form goes
// first, its class after it.
struct TLoadedForm {
  std::unique_ptr<TDesignForm::TClass> Class;
  std::unique_ptr<Vcl::TComponent> Form;
};

// An empty form of the class that the form in `bytes` (either format) names, as below, nothing
// of the form read into it yet.
Platform::TResult<TLoadedForm> MakeFormFor(const std::string& bytes, const std::string& path,
                                           const std::vector<std::string>& handlers, std::FILE* log);
// Checks the form file (either format) as loading does, against a form of the class it names
// as above, nothing made and nothing acting on the cards: the error loading would give.
Platform::TStatus CheckFormFile(const std::string& path, const std::vector<std::string>& handlers);
// Reads the form file (either format) into a form of the class it names, as above; handlers report on
// `log`. An error is the form's (file:line:column) or names the class or handler at fault; a
// handler that the design form was not given is named with the option that gives it
// ("--handler NAME").
// Loading acts on the cards, as the components' writers do.
Platform::TResult<TLoadedForm> LoadFormFile(const std::string& path, const std::vector<std::string>& handlers,
                                            std::FILE* log);

}  // namespace Tool
