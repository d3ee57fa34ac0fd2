"""Linked tables made from the shared data (the files are left as they are): islands <- penguins,
and boroughs <- zones <- trips from taxis.  Keys are integers 0 .. n-1 in the order of the sorted
names."""
import pandas as pd


def islands_and_penguins(load):
    penguins = load("penguins.csv")
    names = sorted(penguins["Island"].unique())
    islands = pd.DataFrame({"island_id": range(len(names)), "island": names})
    penguins.insert(penguins.columns.get_loc("Island"), "island_id", penguins["Island"].map(
        dict(zip(names, range(len(names))))))
    return islands, penguins.drop(columns="Island")


def boroughs_zones_trips(load):
    taxis = load("taxis.csv").dropna(subset=["pickup_zone"]).reset_index(drop=True)
    names = sorted(taxis["pickup_borough"].unique())
    boroughs = pd.DataFrame({"borough_id": range(len(names)), "borough": names})
    pairs = taxis[["pickup_zone", "pickup_borough"]].drop_duplicates().sort_values("pickup_zone")
    zones = pd.DataFrame({"zone_id": range(len(pairs)), "zone": pairs["pickup_zone"].to_numpy(),
                          "borough_id": pairs["pickup_borough"].map(dict(zip(names, range(len(names))))).to_numpy()})
    trips = taxis[["passengers", "distance", "fare", "tip", "color", "payment"]].copy()
    trips["zone_id"] = taxis["pickup_zone"].map(dict(zip(zones["zone"], zones["zone_id"])))
    return boroughs, zones, trips
