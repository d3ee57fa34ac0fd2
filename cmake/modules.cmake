# The one list of plug-in modules.  Add a module here by its dotted name; its source is
# src/<dotted/path>.cpp and the built extension lands at build/python/<dotted/path>.so.
# Modules that include libtorch headers (layers, learned values, engines) go in the second list.
set(ORVANE_MODULES
  # The axes grid the plots lay their cells out on, and the plotting style.
  orvane.util.plotting
  orvane.testing.plotting.style

  # Guards of the shared patterns, used by the tests only.
  orvane._selftest.pattern_base
  orvane._selftest.pattern_derived
  orvane._selftest.core_probe
  orvane._selftest.strptime_probe

  orvane.metadata.exceptions
  orvane.util.subclasses
  orvane.metadata.base.meta
  orvane.metadata.value.datetime
  orvane.metadata.base.dovrel
  orvane.metadata.value.categorical
  orvane.metadata.value.continuous
  orvane.metadata.rules.exceptions
  orvane.metadata.rules.association
  orvane.metadata.norrit

  orvane.config
  orvane.metadata.value.annotation
  orvane.metadata.value.bank
  orvane.metadata.value.bool
  orvane.metadata.value.float
  orvane.metadata.value.formatted
  orvane.metadata.value.ordinal
  orvane.metadata.factory

  orvane.common.module

  # Locale data and lookups: the country tables, the provider kinds, the multi-locale fake-data
  # object and the lookups that use them.
  orvane.util.locale.mistrel
  orvane.util.locale.ferrant
  orvane.util.locale.cobwin
  orvane.util.locale.ulvast
  orvane.util.locale.fakers
  orvane.util.locale.locale

  # Column models and the data-frame model.
  orvane.model.exceptions
  orvane.model.base
  orvane.model.models.histogram
  orvane.model.models.quantile
  orvane.model.models.enumeration
  orvane.model.models.string
  orvane.model.throssel
  orvane.model.factory

  # Transformers: the bases, the column transformers, the factory and the frame transformer.
  orvane.transformer.exceptions
  orvane.transformer.base
  orvane.transformer.child.nan
  orvane.transformer.child.quantile
  orvane.transformer.child.tovric
  orvane.transformer.child.categorical
  orvane.transformer.child.dtype
  orvane.transformer.child.binning
  orvane.transformer.lomber
  orvane.transformer.factory
  # The time-series difference transformer: it stands alone and uses only pandas and NumPy.
  orvane.transformer.kelmric

  # The rule language: base, leaves, logic operators, functions, comparators, expressions and
  # the null-column analysis; the JSON column metadata.
  orvane.metadata.rules.base
  orvane.metadata.rules.node
  orvane.metadata.rules.logic
  orvane.metadata.rules.function
  orvane.metadata.rules.comparator
  orvane.metadata.rules.expression
  orvane.metadata.rules.helpers
  orvane.metadata.value.waskel

  # Case-when rules, and the marginal distributions the conditional sampler turns into rules.
  orvane.metadata.rules.case
  orvane.metadata.rules.marginals

  # The synthesizer framework: the model file, the training callbacks and
  # learning managers, the synthesizer base and the resampling test synthesizer; the example data
  # set and the installation check (the top-level package pruvet).
  orvane.common.yarrel
  orvane.common.callbacks
  orvane.common.quillan.quillan
  orvane.common.synthesizer
  orvane.common.generative.mock
  orvane.util.gavrel
  pruvet.pruvet

  # The person model: the grouping of gender values by patterns, and the model of a person's
  # columns with its hidden gender and country models.
  orvane.util.person
  orvane.model.models.person
  # The company model, with the legal-form stripping of company names.
  orvane.model.models.company

  # Date, column-dropping, postcode and gender transformers, with the postcode keys and the
  # address and bank models they read.
  orvane.util.postcode
  orvane.model.models.address
  orvane.model.models.bank
  orvane.transformer.child.date
  orvane.transformer.child.kettrin
  orvane.transformer.child.postcode
  orvane.transformer.child.gender

  # The tabular synthesizer's value extractor: the learned values of a data-frame model's columns.
  orvane.complex.value_extractor

  # Imputation and conditional sampling on a trained tabular synthesizer.
  orvane.complex.ostrel
  orvane.complex.conditional

  # Value masks: keep, blank, or cut a date-time column down to one part.
  orvane.privacy.masking.identity
  orvane.privacy.masking.null
  orvane.privacy.masking.brevin
  orvane.privacy.masking.rounding
  orvane.privacy.masking.redaction
  orvane.privacy.masking.mivven
  orvane.privacy.masking.fandrel
  orvane.privacy.masking.wembry
  orvane.privacy.masking.whitespace
  orvane.privacy.masking.acronym
  orvane.privacy.masking.hashing
  orvane.privacy.masking.glimber

  # The metrics package beside the library (a top-level package like pruvet): the column-kind
  # check base, the binned earth mover's and Kolmogorov-Smirnov distances, the classifier scores.
  orvane_insight.check
  orvane_insight.metrics.distances
  orvane_insight.metrics.modelling_metrics
  # The library's column-kind check for those metrics.
  orvane.common.check
  # The linkage-attack assessment.
  orvane.privacy.pellow.pellow
  # The sanitizer of synthetic frames and the binning it compares rows on.
  orvane.privacy.utils
  orvane.privacy.sanitizer
  # Multi-table synthesis: foreign keys and the multi-table and two-table synthesizers, which
  # drive one tabular synthesizer per table through Python.
  orvane.complex.drumel
  orvane.complex.pluthen
)

set(ORVANE_TORCH_MODULES
  orvane._selftest.native_layer
  orvane._selftest.tensor_probe
  orvane._selftest.nn_probe
  # Network layers.
  orvane.common.util
  orvane.common.transformations.transformation
  orvane.common.transformations.linear
  orvane.common.transformations.zolder
  orvane.common.transformations.dense
  orvane.common.transformations.mlp
  orvane.common.transformations.residual
  orvane.common.transformations.resnet
  orvane.common.transformations.lstm
  orvane.common.transformations.modulation
  orvane.common.transformations.rillow
  # Learned values.
  orvane.common.values.value
  orvane.common.values.continuous
  orvane.common.values.nuvrel
  # Optimisers and differential privacy (the training callbacks' base is a module of the first list).
  orvane.common.optimizers.standard
  orvane.common.optimizers.privacy
  orvane.common.optimizers.optimizers
  orvane.common.yevran
  orvane._selftest.optim_probe

  # The generative engine base.
  orvane.common.generative.generative

  # Categorical learned values, the data-frame value and the joint sampling of associated
  # categoricals; the latent encodings and the summary step they read.
  orvane.common.values.categorical
  orvane.common.values.hesvin
  orvane.common.values.frindle
  orvane.common.summary
  orvane.common.encodings.encoding
  orvane.common.encodings.variational
  orvane._selftest.values_probe

  # The tabular synthesizer and its training stream.
  orvane.complex.tarsk

  # The tabular engine: the variational autoencoder over a frame value and its training stream.
  orvane.common.generative.tarsk

  # The deep state-space module: the sequence engine and the identifier clustering.
  orvane.common.generative.velmor
  orvane._selftest.velmor_probe
)

# Modules that drive the tabular synthesizer without including libtorch themselves.
list(APPEND ORVANE_MODULES
  # Latent-space insight: the usage of the latent dimensions, the latent divergence and the
  # quality of a data set by chunk.
  orvane.insight.latent
  # The pipeline of the command line, the command itself, and the split of a frame's columns
  # into categorical and continuous ones by the model factory's choice.
  orvane.api
  orvane.bastow
  orvane.insight.dataset
  # The preprocessor that turns frames into a classifier's numbers, for the modelling plots.
  orvane.insight.modelling
  # The comparison plots of original and synthetic data.
  orvane.testing.plotting.distributions
  orvane.testing.plotting.modelling
  # The series plots, the assessors' base and the time-series assessment.
  orvane.testing.plotting.series
  orvane.testing.assessor
  orvane.testing.kelm_ric
)
