"""A plain pandas/NumPy rendering of the linkage attack, step by step as its description reads, with
one change that the library makes too: original key values beyond the attacker's outer edges are
kept in the outer bins.  The tests hold the library's results against it."""
import numpy as np
import pandas as pd


def emd(counts_1, counts_2, edges):
    a, b = np.asarray(counts_1, float), np.asarray(counts_2, float)
    if a.sum() == 0 or b.sum() == 0:
        return np.nan
    if len(a) == 1:
        return 0.0
    centres = (edges[:-1] + edges[1:]) / 2
    diff = np.abs(np.cumsum(a) / a.sum() - np.cumsum(b) / b.sum())
    return float(np.sum(diff[:-1] * np.diff(centres)))


def quantiles(df, keys, n_bins):
    levels = [round(k / n_bins, 3) for k in range(n_bins + 1)]
    out = {}
    for c in keys:
        s = df[c]
        if s.dtype.kind in "fi" and s.nunique() > n_bins:
            out[c] = np.unique(s.quantile(levels).to_numpy(float))
    return out


def bin_df(df, edge_map):
    df = df.copy()
    for c, e in edge_map.items():
        cut = pd.cut(df[c].clip(e[0], e[-1]), e, include_lowest=True)
        df[c] = cut.cat.rename_categories([iv.mid for iv in cut.cat.categories])
    return df


def vulnerable(df, keys, sens, t_closeness, max_n, limit_n):
    maxes = {c: np.nanmax(df[c]) for c in sens}
    mins = {c: np.nanmin(df[c]) for c in sens}
    records = []

    def is_vulnerable(g):
        n = len(g)
        if n == 0 or (limit_n and n > max_n):
            return False
        found = False
        for c in sens:
            hist, edges = np.histogram(df[c].dropna(), bins="auto", range=(mins[c], maxes[c]))
            group, _ = np.histogram(g[c].dropna(), bins=edges)
            d = emd(group, hist, edges)
            norm = (maxes[c] - mins[c]) / 2
            if norm > 0 and d / norm > t_closeness:
                records.append({"sensitive_col": c, "t": d / norm, **{k: g[k].iloc[0] for k in keys}})
                found = True
        return found

    kept = df.groupby(keys, observed=True, sort=True).filter(is_vulnerable)
    if kept.empty:
        return pd.DataFrame(columns=[c for c in df.columns if c not in keys]), pd.DataFrame()
    groups = kept.groupby(keys, observed=True, sort=True).agg(list)
    t = pd.DataFrame(records).pivot(index=keys, columns="sensitive_col", values="t")
    return groups, t


def attacks(df_orig, df_attack, keys, sens, t_closeness, k_distance, max_n, n_bins=25):
    columns = keys + sens
    edge_map = quantiles(df_attack[columns], keys, n_bins)
    binned_orig = bin_df(df_orig[columns], edge_map)
    vo, to = vulnerable(binned_orig, keys, sens, t_closeness, max_n, True)
    binned_attack = bin_df(df_attack[columns], edge_map)
    va, ta = vulnerable(binned_attack, keys, sens, t_closeness, max_n, False)
    maxes = {c: max(np.nanmax(binned_attack[c]), np.nanmax(binned_orig[c])) for c in sens}
    mins = {c: min(np.nanmin(binned_attack[c]), np.nanmin(binned_orig[c])) for c in sens}
    found = []
    for key, rows_attack in va.iterrows():
        if key not in vo.index:
            continue
        rows_orig = vo.loc[key]
        for c in sens:
            r_a = [v for v in rows_attack[c] if not pd.isna(v)]
            r_o = [v for v in rows_orig[c] if not pd.isna(v)]
            if not r_a or not r_o:
                continue
            bins = np.histogram_bin_edges(r_a + r_o, bins="auto", range=(mins[c], maxes[c]))
            hist_a, _ = np.histogram(r_a, bins)
            hist_o, _ = np.histogram(r_o, bins)
            dist = emd(hist_o, hist_a, bins)
            norm = (maxes[c] - mins[c]) / 2
            if dist / norm > k_distance:
                continue
            if c not in to.columns or pd.isna(to.loc[key, c]) or c not in ta.columns or pd.isna(ta.loc[key, c]):
                continue
            record = {"sensitive_column": c, "original_values": rows_orig[c], "attack_values": rows_attack[c],
                      "k_dist": dist / norm, "t_orig": to.loc[key, c], "t_attack": ta.loc[key, c]}
            for i, k in enumerate(keys):
                record[k] = key[i] if len(keys) > 1 else key
            found.append(record)
    if not found:
        return None
    report = pd.DataFrame(found).pivot(index=keys, columns="sensitive_column")
    return report.swaplevel(0, 1, axis=1).sort_index(axis=1)
