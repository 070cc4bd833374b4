// FormReader.cpp - form text checked whole against the tables, then applied through the writers in the order it holds.
#include <limits>
#include <unordered_set>
#include <variant>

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
struct TStep {
  std::vector<const TPropInfo*> Chain;
  TPropValue Value;
};

struct TPlannedComponent {
  const TClassInfo* Info;
  std::string Name;
  std::vector<TStep> Steps;
};

struct TPlan {
  std::string RootName;
  std::vector<TStep> RootSteps;
  std::vector<TPlannedComponent> Components;
};

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

std::string Found(const TValue& value) {
  return value.Kind == TValueKind::String ? "a string" : "\"" + value.Text + "\"";
}

class TChecker {
public:
  TChecker(TComponent& root, const TClassInfo& rootClass, std::string_view fileName)
      : FRoot(root), FRootClass(rootClass), FFileName(fileName) {}

  TResult<TPlan> Check(const FormText::TObject& form) {
    if (!SameName(form.ClassName, FRootClass.ClassName))
      return ErrorAt(form.ClassPlace, "expected the form's class " + std::string(FRootClass.ClassName) + ", found \"" +
                                          form.ClassName + "\"");
    TPlan plan;
    plan.RootName = form.Name;
    std::unordered_set<std::string> names{UpperName(form.Name)};
    for (int i = 0; i < FRoot.GetComponentCount(); ++i)
      if (!FRoot.GetComponent(i)->GetName().empty()) names.insert(UpperName(FRoot.GetComponent(i)->GetName()));
    for (const TPropertyLine& line : form.Properties) plan.RootSteps.push_back(KM_TRY(Line(FRootClass, line)));

    for (const FormText::TObject& child : form.Children) {
      if (!child.Children.empty())
        return ErrorAt(child.Children.front().Place, "only the form holds components; object " +
                                                         child.Children.front().Name + " is inside " + child.Name);
      const TClassInfo* info = FindClass(child.ClassName);
      if (info == nullptr) return ErrorAt(child.ClassPlace, "unknown class \"" + child.ClassName + "\"");
      if (info->Create == nullptr)
        return ErrorAt(child.ClassPlace, "class " + std::string(info->ClassName) + " is not a component");
      if (!names.insert(UpperName(child.Name)).second)
        return ErrorAt(child.NamePlace, "duplicate component name \"" + child.Name + "\"");
      TPlannedComponent& component = plan.Components.emplace_back();
      component.Info = info;
      component.Name = child.Name;
      for (const TPropertyLine& line : child.Properties) component.Steps.push_back(KM_TRY(Line(*info, line)));
    }
    return plan;
  }

private:
  TError ErrorAt(TPlace place, std::string message) const {
    return TError(TErrorKind::Invalid, std::move(message)).At(std::string(FFileName), place.Line, place.Column);
  }

  TResult<TStep> Line(const TClassInfo& info, const TPropertyLine& line) {
    TStep step;
    const TClassInfo* current = &info;
    for (std::size_t i = 0; i < line.Path.size(); ++i) {
      const TPropInfo* entry = FindPropInfo(*current, line.Path[i]);
      if (entry == nullptr)
        return ErrorAt(line.PathPlaces[i],
                       "unknown property \"" + line.Path[i] + "\" of " + std::string(current->ClassName));
      if (i == 0 && entry->Position == 0 && SameName(entry->Name, "Name"))
        return ErrorAt(line.PathPlaces[i], "the name is given in the object's line, not as a property");
      step.Chain.push_back(entry);
      if (i + 1 == line.Path.size()) break;
      if (entry->Type.Kind != TTypeKind::Class || entry->Type.ClassType == nullptr || entry->Reader.Code == nullptr)
        return ErrorAt(line.PathPlaces[i + 1], "property \"" + std::string(entry->Name) + "\" of " +
                                                   current->ClassName + " holds no properties");
      current = entry->Type.ClassType;
    }
    step.Value = KM_TRY(Value(*step.Chain.back(), *current, line.Value));
    return step;
  }

  TResult<TPropValue> Value(const TPropInfo& entry, const TClassInfo& owner, const TValue& value) {
    const std::string name = "\"" + std::string(entry.Name) + "\"";
    if (entry.Type.Kind == TTypeKind::Class) {
      std::string example;
      if (entry.Type.ClassType != nullptr && !entry.Type.ClassType->Properties.empty())
        example = ", as " + std::string(entry.Name) + "." + entry.Type.ClassType->Properties.front().Name;
      return ErrorAt(value.Place, "property " + name + " of " + owner.ClassName + " is set through its own properties" +
                                      example);
    }
    if (entry.Writer.Code == nullptr)
      return ErrorAt(value.Place, "property " + name + " of " + std::string(owner.ClassName) + " cannot be written");
    switch (entry.Type.Kind) {
      case TTypeKind::Boolean:
        if (value.Kind == TValueKind::Identifier && SameName(value.Text, "True")) return TPropValue(true);
        if (value.Kind == TValueKind::Identifier && SameName(value.Text, "False")) return TPropValue(false);
        return ErrorAt(value.Place, "expected True or False for " + name + ", found " + Found(value));
      case TTypeKind::Integer: {
        const std::string expected = "expected an integer from " + std::to_string(entry.Type.MinValue) + " to " +
                                     std::to_string(entry.Type.MaxValue) + " for " + name + ", found " + Found(value);
        if (value.Kind != TValueKind::Integer) return ErrorAt(value.Place, expected);
        TResult<long long> number = FormText::ParseInteger(value.Text);
        if (!number || *number < entry.Type.MinValue || *number > entry.Type.MaxValue)
          return ErrorAt(value.Place, expected);
        return TPropValue(static_cast<std::int64_t>(*number));
      }
      case TTypeKind::Float: {
        if (value.Kind == TValueKind::Identifier) {
          if (SameName(value.Text, "NaN")) return TPropValue(std::numeric_limits<double>::quiet_NaN());
          if (SameName(value.Text, "Inf")) return TPropValue(std::numeric_limits<double>::infinity());
          if (SameName(value.Text, "-Inf")) return TPropValue(-std::numeric_limits<double>::infinity());
        }
        if (value.Kind != TValueKind::Integer && value.Kind != TValueKind::Float)
          return ErrorAt(value.Place, "expected a number for " + name + ", found " + Found(value));
        TResult<double> number = FormText::ParseDouble(value.Text);
        if (!number) return ErrorAt(value.Place, number.Error().Message + " (for " + name + ")");
        return TPropValue(*number);
      }
      case TTypeKind::String:
        if (value.Kind != TValueKind::String)
          return ErrorAt(value.Place, "expected a string for " + name + ", found " + Found(value));
        return TPropValue(value.Text);
      case TTypeKind::Method: {
        if (value.Kind != TValueKind::Identifier)
          return ErrorAt(value.Place, "expected a handler's name for " + name + ", found " + Found(value));
        const TMethodInfo* method = FindMethod(FRootClass, value.Text);
        if (method == nullptr)
          return ErrorAt(value.Place,
                         "unknown handler \"" + value.Text + "\" of " + std::string(FRootClass.ClassName));
        return TPropValue(TNotifyEvent(TNotifyEvent::DataOf(static_cast<TObject*>(&FRoot)), method->Code, method->Name));
      }
      case TTypeKind::Class: break;
    }
    return ErrorAt(value.Place, "property " + name + " has a type that a form cannot hold");
  }

  TComponent& FRoot;
  const TClassInfo& FRootClass;
  std::string_view FFileName;
};

void Apply(TObject& instance, const TStep& step) {
  TObject* target = &instance;
  for (std::size_t i = 0; i + 1 < step.Chain.size(); ++i) {
    const TPropInfo& holder = *step.Chain[i];
    TPropValue held = holder.Reader.Code(*target, holder.Index);
    TPersistent** object = std::get_if<TPersistent*>(&held);
    if (object == nullptr || *object == nullptr) return;
    target = *object;
  }
  const TPropInfo& entry = *step.Chain.back();
  entry.Writer.Code(*target, entry.Index, step.Value);
}

}  // namespace

TStatus ReadFormText(TComponent& root, std::string_view text, std::string_view fileName,
                     const FormText::TLimits& limits) {
  const TClassInfo* rootClass = FindClassOf(root);
  if (rootClass == nullptr)
    return TError(TErrorKind::NotFound, "the class of the form that is to be loaded is not registered")
        .At(std::string(fileName));
  const FormText::TObject form = KM_TRY(FormText::Parse(text, fileName, limits));
  const TPlan plan = KM_TRY(TChecker(root, *rootClass, fileName).Check(form));

  // Nothing below fails: every value was checked against its entry.
  root.SetName(plan.RootName);
  for (const TStep& step : plan.RootSteps) Apply(root, step);
  auto* parent = dynamic_cast<TWinControl*>(&root);
  for (const TPlannedComponent& planned : plan.Components) {
    TComponent* component = planned.Info->Create(&root);
    if (auto* control = dynamic_cast<TControl*>(component); control != nullptr && parent != nullptr)
      control->SetParent(parent);
    component->SetName(planned.Name);
    for (const TStep& step : planned.Steps) Apply(*component, step);
  }
  return {};
}

}  // namespace Vcl
