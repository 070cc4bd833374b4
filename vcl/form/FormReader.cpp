// FormReader.cpp - form text checked whole against the tables.
// Then applied through the writers in the order it holds.
#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vcl/ClassRegistry.h"
#include "vcl/Controls.h"
#include "vcl/form/FormStreams.h"
#include "vcl/TypInfo.h"

namespace Vcl {

namespace {

using FormText::TPlace;
using FormText::TPropertyLine;
using FormText::TValue;
using FormText::TValueKind;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

// One assignment: the entries from the object's own property down to the one written (more
// than one for a nested property), and the value, checked.
struct TChain {
  // A form's path has at most its limit's parts; this many are held here, more refused.
  static constexpr std::size_t Most = 64;
  // Only the first Count entries are set; the rest hold no usable value, and back() needs at least
  // one.
  std::array<const TPropInfo*, Most> Entries;
  std::size_t Count = 0;
  std::size_t size() const { return Count; }
  const TPropInfo* operator[](std::size_t i) const { return Entries[i]; }
  const TPropInfo* back() const { return Entries[Count - 1]; }
};

struct TStep {
  TChain Chain;
  TPropValue Value;
};

// Changes ASCII letters alone, so the bytes of a UTF-8 character pass through. The result is the
// key in FNames, where Button1 and BUTTON1 are the same name.
std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

std::string Found(const TValue& value) {
  switch (value.Kind) {
    case TValueKind::String: return "a string";
    case TValueKind::Set: return "a set";
    case TValueKind::List: return "a list";
    case TValueKind::Collection: return "a collection";
    case TValueKind::Binary: return "binary data";
    case TValueKind::Float:
      return "\"" + FormText::Quote(value.HasNumber ? FormText::FormatDouble(value.Number) : value.Text) +
             (value.Suffix != '\0' ? std::string(1, value.Suffix) : "") + "\"";
    default: return "\"" + FormText::Quote(value.Text) + "\"";
  }
}

void Apply(TObject& instance, const TStep& step) {
  TObject* target = &instance;
  // Follows the objects down to the one that holds the property. For Font.Size, the first entry's
  // reader gives the Font object, and the last entry's writer is then called on it. If a holder
  // gives no object, nothing is written.
  for (std::size_t i = 0; i + 1 < step.Chain.size(); ++i) {
    const TPropInfo& holder = *step.Chain[i];
    TPropValue held = holder.Reader.Code(*target, holder.Index);
    TPersistent** object = std::get_if<TPersistent*>(&held);
    if (object == nullptr || *object == nullptr) return;
    target = *object;
  }
  const TPropInfo& entry = *step.Chain.back();
  // Needs no test for a null writer, since Value has refused entries without one.
  entry.Writer.Code(*target, entry.Index, step.Value);
}

// Handed the form twice: first to check all of it against the tables (Check), keeping no
// more than the components' names; then, when nothing was wrong, to build it (Apply), each
// line checked again and assigned at once. Neither keeps a line once it is handled.
class TLoader final : public FormText::TFormSink {
public:
  enum class TPass { Check, Apply };

  TLoader(TComponent& root, const TClassInfo& rootClass, std::string_view fileName, TPass pass)
      : FRoot(root), FRootClass(rootClass), FFileName(fileName), FPass(pass) {}

  TStatus BeginObject(const FormText::TObjectHeader& header) override {
    // Depth 1 is the form itself and 2 a component on it. When a third level is refused,
    // FComponentName still names the component around it.
    ++FDepth;
    if (FDepth > 2)
      return ErrorAt(header.Place, "only the form holds components; object " + Shown(header) + " is inside " +
                                       FormText::Quote(FComponentName));
    KM_TRY(Kind(header));
    if (FDepth == 1) {
      // The root object is not created here: it is the instance the caller gave, so the text must
      // name that instance's class.
      if (!SameName(header.ClassName, FRootClass.ClassName))
        return ErrorAt(header.ClassPlace, "expected the form's class " + std::string(FRootClass.ClassName) +
                                              ", found \"" + FormText::Quote(header.ClassName) + "\"");
      FCurrent = &FRoot;
      FCurrentClass = &FRootClass;
      if (FPass == TPass::Apply) {
        FRoot.SetName(header.Name);
        return {};
      }
      // The form's own name and those of the components it already holds count as taken before the
      // first component is read, so a text that repeats one is refused.
      if (!header.Name.empty()) FNames.insert(UpperName(header.Name));
      for (int i = 0; i < FRoot.GetComponentCount(); ++i)
        if (!FRoot.GetComponent(i)->GetName().empty()) FNames.insert(UpperName(FRoot.GetComponent(i)->GetName()));
      return {};
    }
    FComponentName = Shown(header);
    const TClassInfo* info = FindClass(header.ClassName);
    if (info == nullptr)
      return ErrorAt(header.ClassPlace, "unknown class \"" + FormText::Quote(header.ClassName) + "\"");
    if (info->Create == nullptr)
      return ErrorAt(header.ClassPlace, "class " + std::string(info->ClassName) + " is not a component");
    FCurrentClass = info;
    if (FPass == TPass::Check) {
      // The second part of insert's result is false when the key was there already. Components
      // without a name are not compared, and the test is made in the Check pass alone.
      if (!header.Name.empty() && !FNames.insert(UpperName(header.Name)).second)
        return ErrorAt(header.NamePlace, "duplicate component name \"" + FormText::Quote(header.Name) + "\"");
      return {};
    }
    // The Check pass has returned above, so it creates nothing. A control gets its parent before
    // its name and its property lines, so the property writers run on a control that already has
    // one. A component that is no control, or a root that is no TWinControl, skips that step.
    TComponent* component = info->Create(&FRoot);
    if (auto* control = dynamic_cast<TControl*>(component); control != nullptr)
      if (auto* parent = dynamic_cast<TWinControl*>(&FRoot); parent != nullptr) control->SetParent(parent);
    component->SetName(header.Name);
    FCurrent = component;
    return {};
  }

  TStatus Property(const TPropertyLine& line) override {
    // Line resolves and checks the property in both passes, overwriting FStep. The Check pass
    // drops the step; the Apply pass assigns it before the next line is read, so properties are
    // set in the order of the text.
    KM_TRY(Line(*FCurrentClass, line, FStep));
    if (FPass == TPass::Apply) Apply(*FCurrent, FStep);
    return {};
  }

  // A binary form's doubles need not be spelt to be read back.
  bool TakesNumbers() const override { return true; }

  TStatus EndObject() override {
    // The form becomes the current object again, as it is the only one that a component can be in.
    --FDepth;
    FCurrent = &FRoot;
    FCurrentClass = &FRootClass;
    return {};
  }

private:
  TError ErrorAt(TPlace place, std::string message) const {
    return FormText::ErrorAt(TErrorKind::Invalid, FFileName, place, std::move(message));
  }

  static std::string Shown(const FormText::TObjectHeader& header) {
    return FormText::Quote(header.Name.empty() ? header.ClassName : header.Name);
  }

  // The host holds no ancestor forms and no frames: an object that one of them holds cannot be
  // built here.
  TStatus Kind(const FormText::TObjectHeader& header) const {
    switch (header.Kind) {
      case FormText::TObjectKind::Object: return {};
      case FormText::TObjectKind::Inherited:
        return ErrorAt(header.Place, "object " + Shown(header) +
                                         " is inherited from an ancestor form, which this host does not hold; "
                                         "store the form whole, with \"object\" for every object");
      case FormText::TObjectKind::Inline:
        return ErrorAt(header.Place, "object " + Shown(header) +
                                         " is an inline frame, which this host does not hold; "
                                         "store its components in the form itself");
    }
    return {};
  }

  // FindPropInfo, remembered: a form names the same few properties again and again, and in
  // the same order for every component of a class. So the entry that followed the last one
  // found in this class is tried first; an entry that FindPropInfo gave for a name is its
  // answer for every name that is the same name, so a match needs no further search.
  const TPropInfo* Find(const TClassInfo& info, const std::string& name) {
    TClassMemo* memo = nullptr;
    for (TClassMemo& known : FMemos)
      if (known.Info == &info) {
        memo = &known;
        break;
      }
    if (memo == nullptr && FMemos.size() < MostMemos) memo = &FMemos.emplace_back(TClassMemo{&info, nullptr});
    if (memo != nullptr && memo->Last != nullptr) {
      const TFollower& after = FAfter[Slot(memo->Last)];
      if (after.After == memo->Last && after.Info == &info && SameName(after.Name, name)) {
        memo->Last = after.Entry;
        return memo->Last;
      }
    }
    const TPropInfo* entry = Search(info, name);
    if (memo != nullptr && entry != nullptr) {
      if (memo->Last != nullptr) FAfter[Slot(memo->Last)] = TFollower{memo->Last, &info, entry, entry->Name};
      memo->Last = entry;
    }
    return entry;
  }

  const TPropInfo* Search(const TClassInfo& info, const std::string& name) {
    FKey.assign(reinterpret_cast<const char*>(&info), sizeof(const TClassInfo*));
    for (const char c : name) FKey.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    if (const auto known = FFound.find(FKey); known != FFound.end()) return known->second;
    const TPropInfo* entry = FindPropInfo(info, name);
    if (entry != nullptr) FFound.emplace(FKey, entry);
    return entry;
  }

  TStatus Line(const TClassInfo& info, const TPropertyLine& line, TStep& step) {
    step.Chain.Count = 0;
    const TClassInfo* current = &info;
    for (std::size_t i = 0; i < line.Path.size(); ++i) {
      const TPropInfo* entry = Find(*current, line.Path[i]);
      if (entry == nullptr)
        return ErrorAt(line.PathPlaces[i],
                       "unknown property \"" + FormText::Quote(line.Path[i]) + "\" of " + std::string(current->ClassName));
      if (i == 0 && entry->Position == 0 && SameName(entry->Name, "Name"))
        return ErrorAt(line.PathPlaces[i], "the name is given in the object's line, not as a property");
      if (step.Chain.Count == TChain::Most)
        return ErrorAt(line.PathPlaces[i], "a property's path has more than " + std::to_string(TChain::Most) + " parts");
      step.Chain.Entries[step.Chain.Count++] = entry;
      if (i + 1 == line.Path.size()) break;
      if (entry->Type.Kind != TTypeKind::Class || entry->Type.ClassType == nullptr || entry->Reader.Code == nullptr)
        return ErrorAt(line.PathPlaces[i + 1], "property \"" + std::string(entry->Name) + "\" of " +
                                                   current->ClassName + " holds no properties");
      current = entry->Type.ClassType;
    }
    return Value(*step.Chain.back(), *current, line.Value, step.Value);
  }

  // The value for the entry, into `out` (which keeps the room a string had).
  TStatus Value(const TPropInfo& entry, const TClassInfo& owner, const TValue& value, TPropValue& out) {
    // The messages are made only for an error: most lines have none.
    const auto quoted = [&entry] { return "\"" + std::string(entry.Name) + "\""; };
    if (entry.Type.Kind == TTypeKind::Class) {
      std::string example;
      if (entry.Type.ClassType != nullptr && !entry.Type.ClassType->Properties.empty())
        example = ", as " + std::string(entry.Name) + "." + entry.Type.ClassType->Properties.front().Name;
      return ErrorAt(value.Place, "property " + quoted() + " of " + owner.ClassName + " is set through its own properties" +
                                      example);
    }
    if (entry.Writer.Code == nullptr)
      return ErrorAt(value.Place, "property " + quoted() + " of " + std::string(owner.ClassName) + " cannot be written");
    switch (entry.Type.Kind) {
      case TTypeKind::Boolean:
        if (value.Kind == TValueKind::Identifier && SameName(value.Text, "True")) return Put(out, true);
        if (value.Kind == TValueKind::Identifier && SameName(value.Text, "False")) return Put(out, false);
        return ErrorAt(value.Place, "expected True or False for " + quoted() + ", found " + Found(value));
      case TTypeKind::Integer: {
        const auto expected = [&] {
          return ErrorAt(value.Place, "expected an integer from " + std::to_string(entry.Type.MinValue) + " to " +
                                          std::to_string(entry.Type.MaxValue) + " for " + quoted() + ", found " +
                                          Found(value));
        };
        if (value.Kind != TValueKind::Integer) return expected();
        TResult<long long> number = FormText::ParseInteger(value.Text);
        if (!number || *number < entry.Type.MinValue || *number > entry.Type.MaxValue) return expected();
        return Put(out, static_cast<std::int64_t>(*number));
      }
      case TTypeKind::Float: {
        if (value.Kind == TValueKind::Identifier) {
          if (SameName(value.Text, "NaN")) return Put(out, std::numeric_limits<double>::quiet_NaN());
          if (SameName(value.Text, "Inf")) return Put(out, std::numeric_limits<double>::infinity());
          if (SameName(value.Text, "-Inf")) return Put(out, -std::numeric_limits<double>::infinity());
        }
        if (value.Kind != TValueKind::Integer && value.Kind != TValueKind::Float)
          return ErrorAt(value.Place, "expected a number for " + quoted() + ", found " + Found(value));
        if (value.HasNumber) return Put(out, value.Number);
        TResult<double> number = FormText::ParseDouble(value.Text);
        if (!number) return ErrorAt(value.Place, number.Error().Message + " (for " + quoted() + ")");
        return Put(out, *number);
      }
      case TTypeKind::String:
        if (value.Kind != TValueKind::String)
          return ErrorAt(value.Place, "expected a string for " + quoted() + ", found " + Found(value));
        return Put(out, value.Text);
      case TTypeKind::Method: {
        if (value.Kind != TValueKind::Identifier)
          return ErrorAt(value.Place, "expected a handler's name for " + quoted() + ", found " + Found(value));
        const TMethodInfo* method = FindMethod(FRootClass, value.Text);
        if (method == nullptr)
          return ErrorAt(value.Place,
                         "unknown handler \"" + FormText::Quote(value.Text) + "\" of " + std::string(FRootClass.ClassName));
        return Put(out, TNotifyEvent(TNotifyEvent::DataOf(static_cast<TObject*>(&FRoot)), method->Code, method->Name));
      }
      case TTypeKind::Class: break;
    }
    return ErrorAt(value.Place, "property " + quoted() + " has a type that a form cannot hold");
  }

  template <typename T>
  static TStatus Put(TPropValue& out, T&& held) {
    out = std::forward<T>(held);
    return {};
  }

  TComponent& FRoot;
  const TClassInfo& FRootClass;
  std::string_view FFileName;
  TPass FPass;
  int FDepth = 0;
  TObject* FCurrent = nullptr;
  const TClassInfo* FCurrentClass = nullptr;
  std::string FComponentName;
  std::unordered_set<std::string> FNames;
  std::unordered_map<std::string, const TPropInfo*> FFound;
  // The last entry found in each class (a form names few classes; past this many, none is
  // remembered), and which entry, in which class, was found after an entry last time: a slot
  // for each entry, chosen by its place in memory, so that the entries of one table, which lie
  // side by side, each have a slot of their own; an entry whose slot another took is found by
  // the search.
  struct TClassMemo {
    const TClassInfo* Info;
    const TPropInfo* Last;
  };
  struct TFollower {
    const TPropInfo* After = nullptr;  // the entry this one followed; null for an empty slot
    const TClassInfo* Info = nullptr;
    const TPropInfo* Entry = nullptr;
    std::string_view Name;  // the entry's
  };
  static constexpr std::size_t MostMemos = 16;
  static constexpr std::size_t FollowerSlots = 256;
  static std::size_t Slot(const TPropInfo* entry) {
    return (reinterpret_cast<std::uintptr_t>(entry) / sizeof(TPropInfo)) % FollowerSlots;
  }
  std::vector<TClassMemo> FMemos;
  std::vector<TFollower> FAfter = std::vector<TFollower>(FollowerSlots);
  TStep FStep;
  std::string FKey;
};

}  // namespace

TStatus CheckFormText(TComponent& root, std::string_view text, std::string_view fileName,
                      const FormText::TLimits& limits) {
  const TClassInfo* rootClass = FindClassOf(root);
  if (rootClass == nullptr)
    return TError(TErrorKind::NotFound, "the class of the form that is to be checked is not registered")
        .At(std::string(fileName));
  try {
    // The Check pass reads the root's class and its components' names and changes nothing in the
    // root. It is the same pass that ReadFormText makes before it builds.
    TLoader checker(root, *rootClass, fileName, TLoader::TPass::Check);
    return FormText::Read(text, fileName, checker, limits);
  } catch (const std::bad_alloc&) {
    return TError(TErrorKind::Resource, "not enough memory to check the form").At(std::string(fileName));
  }
}

TStatus ReadFormText(TComponent& root, std::string_view text, std::string_view fileName,
                     const FormText::TLimits& limits) {
  const TClassInfo* rootClass = FindClassOf(root);
  if (rootClass == nullptr)
    return TError(TErrorKind::NotFound, "the class of the form that is to be loaded is not registered")
        .At(std::string(fileName));
  try {
    {
      // The whole text is checked before the first change to the root, so an error in its last
      // line leaves the form as it was. The block ends the checker and frees its names and lookups
      // before the builder makes its own.
      TLoader checker(root, *rootClass, fileName, TLoader::TPass::Check);
      KM_TRY(FormText::Read(text, fileName, checker, limits));
    }
    // Nothing below fails: every line was checked against its entry.
    TLoader builder(root, *rootClass, fileName, TLoader::TPass::Apply);
    // Reads the same text under the same limits, so the sink gets the same calls in the same
    // order. The builder starts again at depth 0.
    KM_TRY(FormText::Read(text, fileName, builder, limits));
  } catch (const std::bad_alloc&) {
    return TError(TErrorKind::Resource, "not enough memory to load the form").At(std::string(fileName));
  }
  return {};
}

}  // namespace Vcl
