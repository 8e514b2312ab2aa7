// Every unit test runs with the page's start-up wiring: the core API follows the settings.
import { connectCoreBackend } from '../stores/coreBackend'

connectCoreBackend()
