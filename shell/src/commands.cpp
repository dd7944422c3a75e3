/*
 * Implements the Explorer commands: a root command whose title, icon and visibility come from the
 * shared settings, item commands that judge the selection, and an enumerator over the items. On
 * EnumSubCommands the root makes one MenuCommand per item kind whose bit is set in the settings,
 * gathers them into a CommandList shared through a shared_ptr, and wraps that list in a
 * MenuCommandEnum. Each enumerator and its clones share the one list but each moves its own atomic
 * cursor over it. Invoke hands the settings, kind and selection to invoke_command, with
 * start_program as the starter.
 */
#include "commands.h"

#include "launch.h"
#include "selection.h"

#include <shlwapi.h>

#include <algorithm>
#include <string>

namespace varmo::shell {

namespace {

// SHStrDupW copies into CoTaskMemAlloc memory that the caller frees, and its HRESULT is returned
// as is.
HRESULT hand_out(const std::wstring& text, LPWSTR* out) noexcept { return SHStrDupW(text.c_str(), out); }

// The root uses this to stay hidden unless at least one of the kinds from 0 to kItemKindCount - 1
// applies to the selection.
bool any_applicable(const MenuSettings& settings, const MenuSelection& selection) noexcept {
  for (int kind = 0; kind < kItemKindCount; ++kind) {
    if (is_applicable(settings, static_cast<MenuItemKind>(kind), selection)) return true;
  }
  return false;
}

}  // namespace

HRESULT MenuCommand::GetTitle(IShellItemArray* items, LPWSTR* name) noexcept {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  // Building the title can throw; guarded turns std::bad_alloc into E_OUTOFMEMORY.
  return guarded([&] {
    if (kind_ == MenuItemKind::Root) return hand_out(settings_->text(MenuText::Title), name);
    return hand_out(item_title(*settings_, kind_, get_selection(items, kTitleSelectionLimit)), name);
  });
}

HRESULT MenuCommand::GetIcon(IShellItemArray*, LPWSTR* icon) noexcept {
  if (icon == nullptr) return E_POINTER;
  *icon = nullptr;
  // Only the root has an icon, and only once a program is set; every other case answers E_NOTIMPL.
  if (kind_ != MenuItemKind::Root || !settings_->program) return E_NOTIMPL;
  // The program's first icon.
  return guarded([&] { return hand_out(*settings_->program + L",0", icon); });
}

HRESULT MenuCommand::GetToolTip(IShellItemArray*, LPWSTR* tip) noexcept {
  if (tip != nullptr) *tip = nullptr;
  return E_NOTIMPL;
}

HRESULT MenuCommand::GetCanonicalName(GUID*) noexcept { return E_NOTIMPL; }

// With no item array, an item is shown from the settings alone: the extension is enabled and the
// kind's bit is set. The slow-is-fine flag is ignored.
HRESULT MenuCommand::GetState(IShellItemArray* items, WINBOOL, EXPCMDSTATE* state) noexcept {
  if (state == nullptr) return E_POINTER;
  return guarded([&] {
    bool shown = false;
    if (kind_ == MenuItemKind::Root) {
      shown = settings_->program && any_applicable(*settings_, get_selection(items, kStateSelectionLimit));
    } else if (items != nullptr) {
      shown = is_applicable(*settings_, kind_, get_selection(items, kStateSelectionLimit));
    } else {
      shown = settings_->enabled && (settings_->items & item_bit(kind_)) != 0;
    }
    *state = shown ? ECS_ENABLED : ECS_HIDDEN;
    return S_OK;
  });
}

HRESULT MenuCommand::Invoke(IShellItemArray* items, IBindCtx*) noexcept {
  return guarded([&] { return invoke_command(*settings_, kind_, items, start_program); });
}

HRESULT MenuCommand::GetFlags(EXPCMDFLAGS* flags) noexcept {
  if (flags == nullptr) return E_POINTER;
  *flags = kind_ == MenuItemKind::Root ? ECF_HASSUBCOMMANDS : ECF_DEFAULT;
  return S_OK;
}

HRESULT MenuCommand::EnumSubCommands(IEnumExplorerCommand** commands) noexcept {
  if (commands == nullptr) return E_POINTER;
  *commands = nullptr;
  if (kind_ != MenuItemKind::Root) return E_NOTIMPL;
  return guarded([&] {
    auto list = std::make_shared<CommandList>();
    for (int k = 0; k < kItemKindCount; ++k) {
      const auto kind = static_cast<MenuItemKind>(k);
      if ((settings_->items & item_bit(kind)) == 0) continue;
      // The new command starts with a strong count of one, and that reference is what the list
      // adopts.
      auto* command = new MenuCommand(settings_, kind);
      // If push_back throws, the list never took the reference, so it is dropped here before
      // rethrowing; commands already adopted go with the list.
      try {
        list->adopt(command->class_interface());
      } catch (...) {
        command->Release();
        throw;
      }
    }
    // The enumerator's creation reference is the one handed to the caller.
    auto* enumerator = new MenuCommandEnum(std::move(list), 0);
    *commands = enumerator->class_interface();
    return S_OK;
  });
}

// Each command handed out gets its own reference for the caller. Fewer than count, including none
// at the end, gives S_FALSE.
HRESULT MenuCommandEnum::Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) noexcept {
  if (commands == nullptr) return E_POINTER;
  ULONG given = 0;
  while (given < count) {
    // Claim one index at a time so that concurrent callers never hand out one twice.
    ULONG index = index_.load();
    do {
      if (index >= size()) break;
    } while (!index_.compare_exchange_weak(index, index + 1));
    // Checked again because breaking out of the claim loop leaves an index that was never claimed.
    if (index >= size()) break;
    IExplorerCommand* command = list_->commands()[index];
    command->AddRef();
    commands[given++] = command;
  }
  if (fetched != nullptr) *fetched = given;
  return given == count ? S_OK : S_FALSE;
}

HRESULT MenuCommandEnum::Skip(ULONG count) noexcept {
  ULONG index = index_.load();
  ULONG next = 0;
  do {
    // Clamped to the end. With 6 commands, index 4 and count 5: 5 > 6 - 4, so next is 6. The min
    // keeps the subtraction from wrapping.
    next = count > size() - std::min(index, size()) ? size() : index + count;
  } while (!index_.compare_exchange_weak(index, next));
  return S_OK;
}

HRESULT MenuCommandEnum::Reset() noexcept {
  index_.store(0);
  return S_OK;
}

// The clone shares the list and starts at this enumerator's cursor as read now; after that the two
// move apart.
HRESULT MenuCommandEnum::Clone(IEnumExplorerCommand** copy) noexcept {
  if (copy == nullptr) return E_POINTER;
  *copy = nullptr;
  return guarded([&] {
    *copy = (new MenuCommandEnum(list_, index_.load()))->class_interface();
    return S_OK;
  });
}

// The creation reference is dropped after the query. If the query succeeds the count goes 1, 2, 1;
// if it fails, the count goes from 1 to 0 and the root is deleted.
HRESULT create_root_command(std::shared_ptr<const MenuSettings> settings, REFIID riid, void** out) {
  auto* root = new MenuCommand(std::move(settings), MenuItemKind::Root);
  const HRESULT hr = root->QueryInterface(riid, out);
  root->Release();
  return hr;
}

}  // namespace varmo::shell
