"""Plots that compare original with synthetic data, in the library's one plotting style."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use:
# importing the style alone must not load the plots.
_PUBLIC = {
    "COLOR_ORIG": "orvane.testing.plotting.style",
    "COLOR_SYNTH": "orvane.testing.plotting.style",
    "set_plotting_style": "orvane.testing.plotting.style",
    **{name: "orvane.testing.plotting.distributions" for name in (
        "categorical_distribution_plot", "continuous_distribution_plot", "df_numpy_dtypes", "plot_cross_table",
        "plot_cross_tables", "plot_text_only", "show_distributions")},
    **{name: "orvane.testing.plotting.modelling" for name in (
        "plot_classification_metrics", "plot_classification_metrics_test", "plot_metrics", "plot_metrics_from_df")},
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
