#pragma once

// A handle to the background thread for window-side tests: news is scripted, selections,
// clears and print requests are recorded.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "background_thread/background_thread_handle.hpp"
#include "station/ui_context.hpp"

namespace pellion::testing {

// The window's seam to the background thread, with scripted news.
class FakeHandle : public background_thread::BackgroundThreadHandle {
  public:
    std::deque<models::Battery> batteries;
    std::deque<models::OrvitPcb> pcbs;
    std::deque<models::AssemblyStatus> statuses;
    std::optional<models::ProductId> selection;
    std::vector<models::ProductId> selections_set;
    int selection_clears = 0;
    std::vector<std::string> printed;
    std::vector<std::string> receive_order;
    station::UiContextContainer container = std::make_shared<station::UiContextCell>();
    // The History tab's requests, the results it may take next, its reprints of rows.
    std::vector<models::HistoryRequest> history_requests;
    std::deque<models::HistoryResult> history_results;
    std::vector<std::pair<models::AssemblyId, std::string>> reprints;
    // The Home tab's reprints by the id of the assembly's labels.
    std::vector<models::LabelKey> reprinted_labels;
    // What the tabs read every frame.
    models::StationHealth health;
    models::UnprintedLabels unprinted;
    // What the label desk says of each request, by key.
    std::map<models::LabelKey, models::LabelView> label_views;

    core::Result<void> stop() override { return {}; }
    void set_product_selection(models::ProductId product) override {
        selection = product;
        selections_set.push_back(product);
    }
    void clear_product_selection() override {
        selection.reset();
        ++selection_clears;
    }
    std::optional<models::ProductId> get_product_selection() override { return selection; }
    std::optional<models::OrvitPcb> receive_pcb() override {
        receive_order.push_back("pcb");
        return take(pcbs);
    }
    std::optional<models::Battery> receive_battery() override {
        receive_order.push_back("battery");
        return take(batteries);
    }
    std::optional<models::AssemblyStatus> receive_assembly_status() override {
        receive_order.push_back("status");
        return take(statuses);
    }
    void print_barcode(std::string text) override { printed.push_back(std::move(text)); }
    void reprint_labels(models::LabelKey labels, std::string text) override {
        reprinted_labels.push_back(labels);
        printed.push_back(std::move(text));
    }
    models::StationHealth get_station_health() override { return health; }
    models::UnprintedLabels get_unprinted_labels() override { return unprinted; }
    models::LabelView get_label_view(models::LabelKey key) override {
        auto it = label_views.find(key);
        return it == label_views.end() ? models::LabelView{} : it->second;
    }
    station::UiContextContainer get_ui_context_container() override { return container; }
    void reprint_assembly(models::AssemblyRef assembly, std::string product_serial) override {
        reprints.emplace_back(assembly.id, std::move(product_serial));
    }
    void request_history(models::HistoryRequest request) override {
        history_requests.push_back(std::move(request));
    }
    std::optional<models::HistoryResult> receive_history() override {
        return take(history_results);
    }

  private:
    template <class T>
    static std::optional<T> take(std::deque<T>& queue) {
        if (queue.empty()) return std::nullopt;
        T item = std::move(queue.front());
        queue.pop_front();
        return item;
    }
};

}  // namespace pellion::testing
