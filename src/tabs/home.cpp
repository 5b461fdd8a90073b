#include "tabs/home.hpp"

#include <variant>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/station_history.hpp"
#include "models/text.hpp"

namespace pellion::tabs {
namespace {

constexpr auto kLogTarget = "pellion::tabs::home";

// Elapsed time counts in whole seconds, truncated.
std::chrono::seconds whole_seconds(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

// The monotonic clock has no calendar meaning; its reading still identifies the moment.
std::string describe(Clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    // The remainder is padded to six digits so that it reads as a fraction: 12'034'567
    // microseconds become "monotonic 12.034567s".
    return fmt::format("monotonic {}.{:06}s", us.count() / 1'000'000, us.count() % 1'000'000);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string shown_product_serial(std::string_view product_sn) {
    // The width is a minimum: a serial of 10 characters gets three underscores, one longer than 13
    // is shown whole.
    return fmt::format("{:_>13}", product_sn);
}

std::string assembly_note(const CompletedAssembly& assembly) {
    return models::label_note(assembly.label);
}

void Home::move_current_to_previous() {
    battery.reset();
    pcb.reset();
    previous_assembly = std::move(current_assembly);
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
    // explicitly.
    current_assembly.reset();
}

void Home::read_labels(background_thread::BackgroundThreadHandle& handle) {
    for (std::optional<CompletedAssembly>* assembly : {&current_assembly, &previous_assembly}) {
        if (!*assembly || !(*assembly)->labels) continue;
        models::LabelView view = handle.get_label_view((*assembly)->labels);
        if (view.known) (*assembly)->label = std::move(view);
    }
}

Backdrop Home::update(background_thread::BackgroundThreadHandle& handle, Clock::time_point now) {
    if (auto scanned = handle.receive_battery()) {
        touch(now);
        not_reported.reset();
        if (current_assembly) {
            LOG_DEBUG(kLogTarget,
                      "New battery scan received while assembly data is in place. Archiving old "
                      "data.");
            move_current_to_previous();
        }
        battery = std::move(*scanned);
    }

    if (auto scanned = handle.receive_pcb()) {
        touch(now);
        not_reported.reset();
        if (current_assembly && current_assembly->pcb != *scanned) {
            if (wrong_product) {
                // The operator is fixing a wrong product: the new board only ends the notice.
                wrong_product = false;
            } else {
                LOG_DEBUG(kLogTarget,
                          "New PCB scan received while assembly data is in place. Archiving old "
                          "data.");
                move_current_to_previous();
            }
        }
        pcb = std::move(*scanned);
    }

    if (auto status = handle.receive_assembly_status()) {
        touch(now);
        std::visit(
            Overloaded{[&](const models::AssemblyStatus::Complete& complete) {
                           wrong_product = false;
                           pcb = complete.pcb;
                           current_assembly = CompletedAssembly{complete.pcb, now, complete.labels};
                       },
                       [&](const models::AssemblyStatus::WrongProduct&) { wrong_product = true; },
                       [&](const models::AssemblyStatus::NotReported& notice) {
                           not_reported = notice.reason;
                       }},
            status->value);
    }

    health = handle.get_station_health();
    unprinted = handle.get_unprinted_labels();
    read_labels(handle);

    Backdrop backdrop;
    if (battery && battery->is_outdated()) backdrop.old_battery = true;

    if (current_assembly) {
        const auto age = whole_seconds(current_assembly->received, now);
        if (age <= kFreshAssemblyTime) {
            backdrop.fresh_assembly = true;
        } else {
            LOG_INFO(kLogTarget, "Assembly data last updated at {}, which is {} seconds ago",
                     describe(current_assembly->received), age.count());
            move_current_to_previous();
        }
    }

    if (wrong_product && whole_seconds(last_update, now) >= kWrongProductResetTime) {
        pcb.reset();
        battery.reset();
        current_assembly.reset();
        wrong_product = false;
    }

    if (!idle_cleared && whole_seconds(last_update, now) > kIdleTimeout) {
        LOG_INFO(kLogTarget, "Idle timeout. Clearing production selection.");
        pcb.reset();
        battery.reset();
        family.reset();
        not_reported.reset();
        handle.clear_product_selection();
        wrong_product = false;
        idle_cleared = true;
    }

    return backdrop;
}

std::string unprinted_labels_text(const models::UnprintedLabels& unprinted) {
    return fmt::format("{} label{} not printed before the restart{}", unprinted.copies,
                       unprinted.copies == 1 ? "" : "s",
                       unprinted.printer_unanswered ? " (could not ask the printer)" : "");
}

std::string product_text(const models::ProductId& product) {
    return product.family == models::ProductFamily::Ring
               ? fmt::format("Ring {}", product.payload)
               : fmt::format("K model {}", product.payload);
}

std::string wrong_product_text(std::string_view product_sn,
                               const std::optional<models::ProductId>& selected) {
    // The product serial begins with its product's code ("K02…": K model 1).
    std::string board = models::product_name(models::text::to_upper(product_sn.substr(0, 3)));
    if (auto id = models::ProductId::from_str(product_sn)) board = product_text(*id);
    if (!selected) return fmt::format("Wrong product: this board is {}", board);
    return fmt::format("Wrong product: this board is {}, {} is selected", board,
                       product_text(*selected));
}

std::string not_reported_text(std::string_view reason) {
    return fmt::format("Not reported: {}. Scan the board again.", reason);
}

}  // namespace pellion::tabs
