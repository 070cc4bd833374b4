// Classes.cpp - components and their owners.
#include "vcl/Classes.h"

#include <algorithm>
#include <iterator>

namespace Vcl {

TComponent::TComponent(TComponent* owner) {
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // The last owned first; each leaves this list as it goes.
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

TComponent* TComponent::GetComponent(int index) const {
  if (index < 0 || index >= GetComponentCount()) return nullptr;
  return FComponents[static_cast<std::size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  FComponents.push_back(component);
  component->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* component) {
  // From the back: an owner frees its components the last first, and a form's thousands of
  // components then leave in constant time each.
  const auto found = std::find(FComponents.rbegin(), FComponents.rend(), component);
  if (found != FComponents.rend()) FComponents.erase(std::next(found).base());
  component->FOwner = nullptr;
}

}  // namespace Vcl
