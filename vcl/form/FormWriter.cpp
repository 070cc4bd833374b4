// FormWriter.cpp - a form and its components as form text, through the published properties' readers.
#include <unordered_set>
#include <variant>

#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/TypInfo.h"

namespace Vcl {

namespace {

using FormText::TPropertyLine;
using FormText::TValueKind;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

// Objects that properties hold nest no deeper than a form may hold them.
constexpr std::size_t DeepestPath = 32;

bool HoldsKind(const TPropValue& value, TTypeKind kind) {
  switch (kind) {
    case TTypeKind::Boolean: return std::holds_alternative<bool>(value);
    case TTypeKind::Integer: return std::holds_alternative<std::int64_t>(value);
    case TTypeKind::Float: return std::holds_alternative<double>(value);
    case TTypeKind::String: return std::holds_alternative<std::string>(value);
    case TTypeKind::Class: return std::holds_alternative<TPersistent*>(value);
    case TTypeKind::Method: return std::holds_alternative<TNotifyEvent>(value);
  }
  return false;
}

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether a form's text can hold `name` as an object's name: an identifier other than the
// format's two words.
bool IsObjectName(const std::string& name) {
  if (name.empty() || !IsLetter(name[0]) || SameName(name, "object") || SameName(name, "end")) return false;
  for (const char c : name)
    if (!IsLetter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

TStatus CheckName(const std::string& name, const std::string& what) {
  if (!IsObjectName(name))
    return TError(TErrorKind::Invalid, what + " is named \"" + name + "\", which a form cannot hold: a name is a letter "
                                       "or \"_\", then letters, digits and \"_\"");
  return {};
}

class TWriter {
public:
  TWriter(TComponent& root, const TClassInfo& rootClass) : FRoot(root), FRootClass(rootClass) {}

  TStatus Component(TComponent& component, const TClassInfo& info, FormText::TObject& node) {
    node.Name = component.GetName();
    node.ClassName = info.ClassName;
    FComponentName = component.GetName();
    std::vector<std::string> path;
    return Properties(component, info, path, node.Properties);
  }

private:
  TStatus Properties(TObject& instance, const TClassInfo& info, std::vector<std::string>& path,
                     std::vector<TPropertyLine>& lines) {
    for (const TPropInfo* entry : AllProperties(info)) {
      // A component's name is in its object line.
      if (path.empty() && entry->Position == 0 && SameName(entry->Name, "Name")) continue;
      if (!entry->Stored || entry->Reader.Code == nullptr) continue;
      const TTypeKind kind = entry->Type.Kind;
      if (kind != TTypeKind::Class && entry->Writer.Code == nullptr) continue;
      const TPropValue value = entry->Reader.Code(instance, entry->Index);

      TPropertyLine line;
      line.Path = path;
      line.Path.push_back(entry->Name);
      if (!HoldsKind(value, kind))
        return TError(TErrorKind::Invalid, Where(line.Path) + ": the reader gives no value of type " + entry->Type.Name);
      switch (kind) {
        case TTypeKind::Boolean: {
          const bool held = std::get<bool>(value);
          if (entry->Default != NoDefault && held == (entry->Default != 0)) continue;
          line.Value = {TValueKind::Identifier, held ? "True" : "False", {}};
          break;
        }
        case TTypeKind::Integer: {
          const std::int64_t held = std::get<std::int64_t>(value);
          if (entry->Default != NoDefault && held == entry->Default) continue;
          line.Value = {TValueKind::Integer, std::to_string(held), {}};
          break;
        }
        case TTypeKind::Float:
          line.Value = {TValueKind::Float, FormText::FormatDouble(std::get<double>(value)), {}};
          break;
        case TTypeKind::String: {
          const std::string& held = std::get<std::string>(value);
          if (held.empty()) continue;
          line.Value = {TValueKind::String, held, {}};
          break;
        }
        case TTypeKind::Method: {
          const TNotifyEvent& handler = std::get<TNotifyEvent>(value);
          if (!handler.Assigned()) continue;
          const TMethodInfo* method = FindMethodByCode(FRootClass, handler.Code());
          if (method == nullptr || handler.Data() != TNotifyEvent::DataOf(static_cast<TObject*>(&FRoot)))
            return TError(TErrorKind::Invalid, Where(line.Path) + ": the handler is not one of the form's (" +
                                                   FRootClass.ClassName + ") published handlers");
          line.Value = {TValueKind::Identifier, method->Name, {}};
          break;
        }
        case TTypeKind::Class: {
          TPersistent* held = std::get<TPersistent*>(value);
          if (held == nullptr || entry->Type.ClassType == nullptr) continue;
          if (path.size() + 1 >= DeepestPath)
            return TError(TErrorKind::Limit, Where(line.Path) + ": objects in properties nest too deeply");
          path.push_back(entry->Name);
          KM_TRY(Properties(*held, *entry->Type.ClassType, path, lines));
          path.pop_back();
          continue;
        }
      }
      lines.push_back(std::move(line));
    }
    return {};
  }

  std::string Where(const std::vector<std::string>& path) const {
    std::string text = FComponentName;
    for (const std::string& part : path) text += "." + part;
    return text;
  }

  TComponent& FRoot;
  const TClassInfo& FRootClass;
  std::string FComponentName;
};

}  // namespace

TResult<std::string> WriteFormText(TComponent& root) {
  const TClassInfo* rootClass = FindClassOf(root);
  if (rootClass == nullptr)
    return TError(TErrorKind::NotFound, "the class of form " + root.GetName() + " is not registered");
  KM_TRY(CheckName(root.GetName(), "the form"));
  TWriter writer(root, *rootClass);
  std::unordered_set<std::string> names{UpperName(root.GetName())};
  FormText::TObject form;
  KM_TRY(writer.Component(root, *rootClass, form));
  for (int i = 0; i < root.GetComponentCount(); ++i) {
    TComponent& component = *root.GetComponent(i);
    const TClassInfo* info = FindClassOf(component);
    if (info == nullptr)
      return TError(TErrorKind::NotFound, "the class of component " + component.GetName() + " is not registered");
    KM_TRY(CheckName(component.GetName(), "component " + std::to_string(i) + " of the form"));
    if (!names.insert(UpperName(component.GetName())).second)
      return TError(TErrorKind::Invalid, "two objects of the form are named " + component.GetName());
    FormText::TObject& node = form.Children.emplace_back();
    KM_TRY(writer.Component(component, *info, node));
  }
  return FormText::Format(form);
}

}  // namespace Vcl
